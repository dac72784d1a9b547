// The signature file has no quoting or escaping: every value sits raw after its label, and the caller
// makes sure none holds a line feed. Times are written in UTC with whole seconds. Reading accepts only
// what writing makes, so the six lines verified are byte for byte the six lines signed.
#include "common/signing/signature.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "common/signing/base64.hpp"
#include "common/signing/crypto.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/validate.hpp"

namespace kolv::signing {

namespace {

// Formats a time as RFC 3339 in UTC with whole seconds, such as 2025-03-01T14:05:09Z.
std::string formatTime(std::chrono::sys_seconds time) {
  // floor, not a cast: before 1970 a cast would round towards the epoch, into the next day.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  // Because the day comes from floor, the remainder is always in [0, 86400) seconds. For
  // 2025-03-01T14:05:09Z the day is 2025-03-01 and the remainder is 50709 s, which hh_mm_ss splits
  // into 14, 05, 09.
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

constexpr std::size_t kLines = 7;
constexpr std::string_view kLabels[kLines] = {
    "", "repo: ", "file: ", "sha256: ", "created: ", "keyid: ", "signature: "};
// Two hexadecimal digits per identifier byte: 8 bytes give 16 digits.
constexpr std::size_t kKeyIdDigits = 2 * kKeyIdBytes;

// The length must match exactly, and upper-case digits are refused, so a value that passes has a
// single spelling and compares byte for byte.
bool isLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads "YYYY-MM-DDTHH:MM:SSZ"; anything formatTime would not write back the same is refused.
std::optional<std::chrono::sys_seconds> parseTime(std::string_view text) {
  // In the shape, each 'd' stands for a digit and every other character must appear as written.
  // After this check, number() only ever sees digits and at most four of them, so it cannot
  // overflow.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  // date.ok() refuses impossible dates such as month 00 or 2025-02-30. The hour, minute and second
  // limits below refuse 24:00:00 and a leap second of 60, which formatTime never writes.
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}

}  // namespace

// These exact bytes are what Sign signs and VerifiedBy checks. A line feed inside Repo or File
// would shift every later line, which is why ParseSignature validates the names.
std::string Signature::payload() const {
  return fmt::format("{}\nrepo: {}\nfile: {}\nsha256: {}\ncreated: {}\nkeyid: {}\n", kSignatureMarker, Repo, File,
                     Sha256, formatTime(Created), KeyID);
}

// The signature line comes after the payload and is not itself signed.
std::string Signature::Marshal() const { return payload() + "signature: " + base64Encode(sig) + "\n"; }

// The payload is rebuilt from the fields, so a field changed after parsing changes what is
// verified.
Result<bool> Signature::VerifiedBy(const PublicKey& key) const { return ed25519Verify(key.Key, payload(), sig); }

bool IsSha256Hex(std::string_view text) { return isLowerHex(text, 2 * kSha256Size); }

Result<Signature> ParseSignature(std::string_view text) {
  // The size is checked before any scanning, so an oversized input costs nothing more.
  if (text.size() > kMaxSignatureFileBytes) return failf("larger than {} bytes", kMaxSignatureFileBytes);
  std::string_view values[kLines];
  std::string_view rest = text;
  for (std::size_t i = 0; i < kLines; ++i) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return failf("line {}: {}", i + 1, rest.empty() ? "missing" : "does not end with a line feed");
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (i == 0) {
      if (line != kSignatureMarker) return failf("line 1: want {}", utils::quote(kSignatureMarker));
      continue;
    }
    // The label is matched including its single space, so "repo:x" or "repo:  x" is refused or
    // keeps the extra space in the value.
    if (!line.starts_with(kLabels[i])) return failf("line {}: want the label {}", i + 1, utils::quote(kLabels[i]));
    values[i] = line.substr(kLabels[i].size());
  }
  if (!rest.empty()) return failf("text after line {}", kLines);

  Signature signature;
  TRY_WRAP(utils::ValidateName(values[1]), "line 2");
  signature.Repo = values[1];
  TRY_WRAP(utils::ValidateName(values[2]), "line 3");
  signature.File = values[2];
  if (!isLowerHex(values[3], 2 * kSha256Size)) {
    return failf("line 4: want {} lowercase hexadecimal digits", 2 * kSha256Size);
  }
  signature.Sha256 = values[3];
  const auto created = parseTime(values[4]);
  if (!created) return failf("line 5: want a time such as 2025-03-01T14:05:09Z");
  signature.Created = *created;
  if (!isLowerHex(values[5], kKeyIdDigits)) return failf("line 6: want {} lowercase hexadecimal digits", kKeyIdDigits);
  signature.KeyID = values[5];
  // Besides decoding, the value is encoded again and compared. 64 bytes encode as 88 characters
  // ending in "==", and the last data character carries 4 unused bits. A text with any of those
  // bits set decodes to the same bytes, but it is refused here.
  ASSIGN_OR_RETURN_WRAP(const std::vector<std::uint8_t> sig, base64Decode(values[6]), "line 7");
  // Only the one encoding Marshal writes: no spare bits set in the last character.
  if (sig.size() != signature.sig.size() || base64Encode(sig) != values[6]) {
    return failf("line 7: want the base64 form of {} bytes", signature.sig.size());
  }
  // The size was checked just above, so the copy fills sig exactly.
  std::ranges::copy(sig, signature.sig.begin());
  return signature;
}

Result<std::string> digestOf(utils::Reader& in) {
  ASSIGN_OR_RETURN(Sha256Stream hash, Sha256Stream::create());
  // The input is hashed piece by piece as copyStream delivers it, so the whole file is never held
  // in memory. A failing update or read stops the copy with that error.
  TRY(utils::copyStream(in, [&](std::string_view piece) {
    // The hash takes bytes, so each char piece is viewed as uint8_t without copying.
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
  // The seed is the first kSeedSize bytes of key.Key. The payload is built only after every field
  // is set, so KeyID and Created are covered by the signature.
  ASSIGN_OR_RETURN(signature.sig, ed25519Sign(std::span(key.Key).first<kSeedSize>(), signature.payload()));
  return signature;
}

}  // namespace kolv::signing
