// Fuzz target for key files and base64: the input is read as a private key file, as a public key
// file (its key line and the checked key) and as base64 text. Refusals are expected; a crash, a sanitizer report or a
// broken invariant on success is a bug. On success a key's id is 16 lowercase hex digits naming its public half, and
// every key file or key line written back reads back to the same id and key material.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/signing/base64.hpp"
#include "common/signing/keys.hpp"

namespace {

namespace signing = kolv::signing;

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "keyfile_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool isKeyId(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::span<const std::uint8_t, 32> publicHalf(const signing::PrivateKey& key) {
  return std::span<const std::uint8_t, 64>(key.Key).last<32>();
}

// The invariants of a private key that parsed, or was derived, successfully.
void checkPrivateKey(const signing::PrivateKey& key) {
  if (!isKeyId(key.ID)) die("key id is not 16 lowercase hex digits", key.ID);
  auto id = signing::KeyID(publicHalf(key));
  if (!id) die("KeyID failed on a parsed key", id.error().message());
  if (*id != key.ID) die("key id does not name the public half", key.ID + " vs " + *id);

  // The seed determines the rest of the key.
  auto derived = signing::PrivateKeyFromSeed(std::span<const std::uint8_t, 64>(key.Key).first<32>());
  if (!derived) die("seed of a parsed key does not derive", derived.error().message());
  if (derived->Key != key.Key || derived->ID != key.ID) die("key differs from the one its seed derives");

  // The key file written for it reads back as the same key.
  auto again = signing::ParsePrivateKey(key.Marshal());
  if (!again) die("marshalled private key does not parse", again.error().message());
  if (again->ID != key.ID || again->Key != key.Key) die("marshalled private key parses to another key");

  // So does the public key file, whose key line carries the public half.
  const signing::PublicKey pub = key.Public();
  if (pub.ID != key.ID || !std::equal(pub.Key.begin(), pub.Key.end(), publicHalf(key).begin())) {
    die("public half differs from the private key's");
  }
  auto line = signing::parseKeyLine(pub.Marshal(), signing::kPublicKeyMarker);
  if (!line) die("marshalled public key does not parse", line.error().message());
  if (line->id != key.ID || !std::equal(line->material.begin(), line->material.end(), pub.Key.begin(), pub.Key.end())) {
    die("marshalled public key parses to another key");
  }
}

void checkPrivateFile(std::string_view text) {
  auto key = signing::ParsePrivateKey(text);
  auto line = signing::parseKeyLine(text, signing::kPrivateKeyMarker);
  if (!key) return;
  // A private key is read from its key line and nothing else.
  if (!line) die("private key parsed but its key line does not", line.error().message());
  if (line->id != key->ID || line->material.size() != 32 ||
      !std::equal(line->material.begin(), line->material.end(), key->Key.begin())) {
    die("private key differs from its key line");
  }
  checkPrivateKey(*key);
}

void checkPublicFile(std::string_view text) {
  auto line = signing::parseKeyLine(text, signing::kPublicKeyMarker);
  auto key = signing::ParsePublicKey(text);
  if (!line) {
    if (key) die("public key parsed but its key line does not");
    return;
  }
  if (key) {
    // A public key is its key line, checked: 32 bytes named by their own id.
    if (key->ID != line->id ||
        !std::equal(line->material.begin(), line->material.end(), key->Key.begin(), key->Key.end())) {
      die("public key differs from its key line");
    }
    auto id = signing::KeyID(key->Key);
    if (!id || *id != key->ID) die("public key id does not name its key", key->ID);
    auto again = signing::ParsePublicKey(key->Marshal());
    if (!again || again->ID != key->ID || again->Key != key->Key) die("marshalled public key parses to another key");
  }
  if (line->id.empty()) die("key line with an empty id");
  // The key line written back in canonical form reads back the same, whatever the material's size.
  const std::string canonical =
      std::string(signing::kPublicKeyMarker) + " " + line->id + " " + signing::base64Encode(line->material) + "\n";
  auto again = signing::parseKeyLine(canonical, signing::kPublicKeyMarker);
  if (!again) die("canonical key line does not parse", again.error().message());
  if (again->id != line->id || again->material != line->material) die("canonical key line parses differently");

  if (line->material.size() == 32) {
    signing::PublicKey pub{.ID = line->id};
    std::copy(line->material.begin(), line->material.end(), pub.Key.begin());
    auto marshalled = signing::parseKeyLine(pub.Marshal(), signing::kPublicKeyMarker);
    if (!marshalled) die("marshalled public key does not parse", marshalled.error().message());
    if (marshalled->id != line->id || marshalled->material != line->material) {
      die("marshalled public key parses to another key");
    }
  }
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool inAlphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// Whether the decoder must accept `text`: groups of four alphabet characters, the last of which may
// end in one or two "=".
bool isValidBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), inAlphabet);
}

void checkBase64(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  // Anything encoded decodes to itself, in the length the padding rule gives.
  const std::string encoded = signing::base64Encode(bytes);
  if (encoded.size() != (bytes.size() + 2) / 3 * 4) die("encoded length");
  if (!isValidBase64(encoded)) die("encoder output is not valid base64", encoded);
  auto decoded = signing::base64Decode(encoded);
  if (!decoded) die("encoder output does not decode", decoded.error().message());
  if (!std::equal(decoded->begin(), decoded->end(), bytes.begin(), bytes.end())) die("base64 round trip");

  // The input as base64 text: accepted exactly when well formed, and then encoded back to the same
  // text but for the bits of the last data character that carry no data.
  auto data = signing::base64Decode(text);
  if (data.has_value() != isValidBase64(text)) {
    die(data ? "decoder accepts malformed base64" : "decoder refuses valid base64",
        data ? std::string_view(text) : std::string_view(data.error().message()));
  }
  if (!data) return;
  const std::size_t padding = text.size() - (text.find_last_not_of('=') + 1);
  if (data->size() != text.size() / 4 * 3 - padding) die("decoded length");
  const std::string back = signing::base64Encode(*data);
  if (back.size() != text.size()) die("re-encoded length");
  const std::size_t lastData = text.size() - padding;  // one past the last data character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 1 == lastData) {
      // Same high bits: the character's value with the dropped low bits cleared.
      const unsigned dropped = padding == 2 ? 0x0F : padding == 1 ? 0x03 : 0x00;
      const auto value = [](char c) { return static_cast<unsigned>(kAlphabet.find(c)); };
      if ((value(back[i]) & ~dropped) != (value(text[i]) & ~dropped) || (value(back[i]) & dropped) != 0) {
        die("re-encoded last character", back);
      }
    } else if (back[i] != text[i]) {
      die("re-encoded text differs", back);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPrivateFile(text);
  checkPublicFile(text);
  checkBase64(bytes);
  // Any 32 bytes are a seed: the key they derive must hold the same invariants as a parsed one.
  if (size >= 32) {
    auto key = signing::PrivateKeyFromSeed(bytes.first<32>());
    if (!key) die("PrivateKeyFromSeed failed", key.error().message());
    checkPrivateKey(*key);
  }
  return 0;
}
