// The signature file has no quoting or escaping: every value sits raw after its label, and the caller
// makes sure none holds a line feed. Times are written in UTC with whole seconds.
#include "common/signing/signature.hpp"

#include <fmt/core.h>

#include "common/signing/base64.hpp"
#include "common/signing/crypto.hpp"
#include "common/utils/fs.hpp"

namespace kolv::signing {

namespace {

// Formats a time as RFC 3339 in UTC with whole seconds, such as 2025-03-01T14:05:09Z.
std::string formatTime(std::chrono::sys_seconds time) {
  // floor, not a cast: before 1970 a cast would round towards the epoch, into the next day.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::string Signature::payload() const {
  return fmt::format("kolv-signature-v1\nrepo: {}\nfile: {}\nsha256: {}\ncreated: {}\nkeyid: {}\n", Repo, File, Sha256,
                     formatTime(Created), KeyID);
}

std::string Signature::Marshal() const { return payload() + "signature: " + base64Encode(sig) + "\n"; }

Result<std::string> digestOf(utils::Reader& in) {
  ASSIGN_OR_RETURN(Sha256Stream hash, Sha256Stream::create());
  TRY(utils::copyStream(in, [&](std::string_view piece) {
    return hash.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  }));
  ASSIGN_OR_RETURN(const Sha256Digest digest, hash.finish());
  return hexString(digest);
}

Result<std::string> DigestFile(utils::Reader& in) { return digestOf(in); }

Result<Signature> Sign(const PrivateKey& key, std::string_view repo, std::string_view file, utils::Reader& in,
                       std::chrono::system_clock::time_point now) {
  ASSIGN_OR_RETURN(std::string digest, digestOf(in));
  Signature signature{
      .Repo = std::string(repo),
      .File = std::string(file),
      .Sha256 = std::move(digest),
      .Created = std::chrono::floor<std::chrono::seconds>(now),
      .KeyID = key.ID,
  };
  ASSIGN_OR_RETURN(signature.sig, ed25519Sign(std::span(key.Key).first<kSeedSize>(), signature.payload()));
  return signature;
}

}  // namespace kolv::signing
