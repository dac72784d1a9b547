// A detached, line-oriented statement binding a repository name, a file name, the file's SHA-256
// digest, the time of signing and the signing key's id, signed with Ed25519. The repository tool
// writes one for its index; clients check it before they trust the index.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/signing/keys.hpp"
#include "common/utils/reader.hpp"

namespace kolv::signing {

// The first line of every signature file.
inline constexpr std::string_view kSignatureMarker = "kolv-signature-v1";

// The most a signature file may hold: seven short lines, a repository name of at most 128 bytes.
inline constexpr std::size_t kMaxSignatureFileBytes = 4096;

struct Signature {
  std::string Repo;
  std::string File;    // name of the signed file, relative to the repository directory
  std::string Sha256;  // hex digest of the signed file
  std::chrono::sys_seconds Created{};
  std::string KeyID;
  // Ed25519 signature over payload(); it reaches the outside only through Marshal().
  std::array<std::uint8_t, 64> sig{};

  // Returns the signed text: the first six lines of the signature file.
  std::string payload() const;
  // Returns the whole signature file: payload() followed by the "signature: " line.
  std::string Marshal() const;
  // Tells whether `sig` is the Ed25519 signature of payload() by `key`.
  Result<bool> VerifiedBy(const PublicKey& key) const;
};

// Reads a signature file as Marshal() writes it and nothing else: the seven lines with their exact
// labels, each ending in a line feed; a usable repository and file name; the digest and key id in
// lowercase hexadecimal of their exact lengths; the time in whole seconds in UTC; the signature in
// canonical base64 of 64 bytes. At most kMaxSignatureFileBytes. Errors name the line at fault.
Result<Signature> ParseSignature(std::string_view text);

// Whether `text` is a SHA-256 digest as the index and signatures record one: 64 lowercase hexadecimal digits.
bool IsSha256Hex(std::string_view text);

// Returns the SHA-256 of the rest of `in` as 64 lowercase hexadecimal digits, reading through a fixed
// buffer. A read error is returned unchanged.
Result<std::string> digestOf(utils::Reader& in);

// Returns the hex digest of the rest of `in`; the entry point for other parts of the program.
Result<std::string> DigestFile(utils::Reader& in);

// Signs the contents of `in` as file `file` of repository `repo`, made at `now` (truncated to the
// whole second before it). Fails when `in` cannot be read, with its error unchanged; OpenSSL itself
// fails only when it runs out of memory.
Result<Signature> Sign(const PrivateKey& key, std::string_view repo, std::string_view file, utils::Reader& in,
                       std::chrono::system_clock::time_point now);

}  // namespace kolv::signing
