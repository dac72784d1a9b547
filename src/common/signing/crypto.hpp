// The OpenSSL primitives that keys and signatures are built from: owners for the EVP handles, SHA-256
// fed piece by piece, Ed25519 from a 32-byte seed, and wiping of secrets held in ordinary containers.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::signing {

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::size_t kSha256Size = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Returns "<operation>: <reason>" for the oldest error on OpenSSL's error queue, and empties the queue.
Error opensslError(std::string_view operation);

// A SHA-256 computation that takes its input in any number of pieces.
class Sha256Stream {
 public:
  static Result<Sha256Stream> create();
  Status update(std::span<const std::uint8_t> data);
  // Returns the digest; the stream is used up afterwards.
  Result<Sha256Digest> finish();

 private:
  explicit Sha256Stream(MdCtxPtr ctx) : ctx_(std::move(ctx)) {}
  MdCtxPtr ctx_;
};

// Returns the SHA-256 digest of `data`.
Result<Sha256Digest> sha256(std::span<const std::uint8_t> data);

// Returns `bytes` as lowercase hexadecimal digits, high nibble first.
std::string hexString(std::span<const std::uint8_t> bytes);

// Returns the Ed25519 key pair derived from `seed` (RFC 8032, section 5.1.5).
Result<PkeyPtr> ed25519FromSeed(std::span<const std::uint8_t, kSeedSize> seed);

// Returns the 32-byte public half of an Ed25519 key.
Result<std::array<std::uint8_t, kPublicKeySize>> ed25519PublicKey(EVP_PKEY* key);

// Returns the plain Ed25519 signature (no context, no pre-hashing) of `message` by the key with `seed`.
Result<std::array<std::uint8_t, kSignatureSize>> ed25519Sign(std::span<const std::uint8_t, kSeedSize> seed,
                                                             std::string_view message);

// Tells whether `signature` is a valid plain Ed25519 signature of `message` by `publicKey`. Fails only
// when OpenSSL cannot run the check (such as a public key it refuses to load).
Result<bool> ed25519Verify(std::span<const std::uint8_t, kPublicKeySize> publicKey, std::string_view message,
                           std::span<const std::uint8_t, kSignatureSize> signature);

// Overwrites every byte a container owns, including spare capacity, so no copy of a secret outlives it.
inline void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
inline void wipe(std::vector<std::uint8_t>& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
}

// Wipes a secret when the scope that holds it ends, however it ends.
template <class Secret>
class WipeOnExit {
 public:
  explicit WipeOnExit(Secret& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  Secret& secret_;
};

}  // namespace kolv::signing
