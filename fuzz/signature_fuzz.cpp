// Fuzz target for signature files: the input is read as repo.db.sig. Refusals are expected; a crash, a
// sanitizer report or a broken invariant on success is a bug. A signature that parses is exactly the
// text Marshal writes for it, its values are what the format allows, and checking it against a key
// answers yes or no without failing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "common/signing/keys.hpp"
#include "common/signing/signature.hpp"

namespace {

namespace signing = kolv::signing;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "signature_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool isLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The key of the RFC 8032 test 1 seed, which signed the corpus's valid signatures.
const signing::PublicKey& testKey() {
  static const signing::PublicKey key = [] {
    const std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    auto derived = signing::PrivateKeyFromSeed(std::span<const std::uint8_t, 32>(seed));
    if (!derived) die("PrivateKeyFromSeed failed", derived.error().message());
    return derived->Public();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto signature = signing::ParseSignature(text);
  if (!signature) return 0;
  if (text.size() > signing::kMaxSignatureFileBytes) die("a file past the size bound parsed");
  // Only the one form is read, so what was verified is byte for byte what was signed.
  if (signature->Marshal() != text) die("parsed signature marshals to other text", signature->Marshal());
  if (!text.starts_with(signature->payload())) die("payload is not the start of the file");
  if (!isLowerHex(signature->Sha256, 64)) die("digest is not 64 lowercase hex digits", signature->Sha256);
  if (!isLowerHex(signature->KeyID, 16)) die("key id is not 16 lowercase hex digits", signature->KeyID);
  if (signature->Repo.empty() || signature->File.empty()) die("empty repository or file name");
  auto verified = signature->VerifiedBy(testKey());
  if (!verified) die("verification failed to run", verified.error().message());
  return 0;
}
