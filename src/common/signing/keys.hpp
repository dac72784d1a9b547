// Ed25519 signing keys, their short identifiers, and the three-line text files they are kept in. The
// private key file stays with whoever signs the repository; the public key file goes to the machines
// that check the signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::signing {

inline constexpr std::string_view kPrivateKeyMarker = "kolv-ed25519-private-key-v1";
inline constexpr std::string_view kPublicKeyMarker = "kolv-ed25519-public-key-v1";
// How many bytes of a public key's SHA-256 digest make its key identifier.
inline constexpr std::size_t kKeyIdBytes = 8;

// Returns the key identifier of an Ed25519 public key: the first 8 bytes of its SHA-256 digest as 16
// lowercase hexadecimal digits.
Result<std::string> KeyID(std::span<const std::uint8_t, 32> publicKey);

struct PublicKey {
  std::string ID;
  std::array<std::uint8_t, 32> Key{};

  // Returns the public key file: two comment lines and the key line.
  std::string Marshal() const;
};

struct PrivateKey {
  std::string ID;  // identifier of the public half
  // The 32-byte seed followed by the 32-byte public key derived from it.
  std::array<std::uint8_t, 64> Key{};

  // Wipes the key material.
  ~PrivateKey();

  // Returns the public half, with the same ID.
  PublicKey Public() const;
  // Returns the private key file: two comment lines and the key line with the seed. The text is
  // secret; wipe it when done.
  std::string Marshal() const;
};

// Returns a new key pair drawn from the kernel's random source.
Result<PrivateKey> GenerateKey();

// Returns the key pair derived from `seed`, with its identifier.
Result<PrivateKey> PrivateKeyFromSeed(std::span<const std::uint8_t, 32> seed);

struct KeyLine {
  std::string id;
  std::vector<std::uint8_t> material;
};

// Finds the key line of a key file (the first line that is neither blank nor a comment), checks that
// it reads "<marker> <id> <base64>" and returns the id and the decoded key material.
Result<KeyLine> parseKeyLine(std::string_view file, std::string_view marker);

// Returns the private key in the text of a private key file, checking its id against the seed.
Result<PrivateKey> ParsePrivateKey(std::string_view file);

// Returns the public key in the text of a public key file, checking its id against the key.
Result<PublicKey> ParsePublicKey(std::string_view file);

// Creates a private key file readable by its owner only, in a directory created with mode 0700 where
// missing. An existing file is never touched; a file that cannot be written completely is removed.
Status WritePrivateKey(const std::string& path, const PrivateKey& key);

// Writes a public key file, replacing any file at `path` atomically, in a directory created with mode
// 0755 where missing.
Status WritePublicKey(const std::string& path, const PublicKey& key);

// Reads a public key file (symbolic links followed), refusing at once anything but a regular file of a
// few KiB, as LoadPrivateKey does.
Result<PublicKey> LoadPublicKey(const std::string& path);

// Reads a private key file, refusing one that group or others could read, write or execute. Symbolic
// links are followed, and the permissions checked are those of the file actually read.
Result<PrivateKey> LoadPrivateKey(const std::string& path);

}  // namespace kolv::signing
