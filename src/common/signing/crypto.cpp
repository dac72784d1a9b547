/*
 * Wraps OpenSSL's EVP calls in functions that return Result, turning each failure into an Error
 * through opensslError, which reports the oldest queued error and then empties the queue.
 * Sha256Stream owns one digest context: create it, call update any number of times, then call
 * finish once, and sha256 chains exactly these three calls. Ed25519 signing rebuilds the key from
 * the seed on every call. Verification loads the raw public key and gives false, not an error,
 * when a signature does not match.
 */
#include "common/signing/crypto.hpp"

#include <openssl/err.h>

#include <fmt/core.h>

namespace kolv::signing {

Error opensslError(std::string_view operation) {
  // ERR_get_error pops the oldest code on this thread's queue; 0 means the queue was empty, which
  // leaves the reason as "unknown error".
  const unsigned long code = ERR_get_error();
  std::string reason = "unknown error";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) {
      reason = text;
    } else {
      // Used when the code has no registered reason string: ERR_error_string_n writes the full
      // formatted code, cut to fit the 256 bytes and always ending in a null.
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      reason = buffer;
    }
  }
  // Emptied so that errors queued after the one reported are not picked up by the next failure's
  // message.
  ERR_clear_error();
  return Error(fmt::format("{}: {}", operation, reason));
}

Result<Sha256Stream> Sha256Stream::create() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(opensslError("start SHA-256"));
  return Sha256Stream(std::move(ctx));
}

Status Sha256Stream::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return fail(opensslError("update SHA-256"));
  return {};
}

Result<Sha256Digest> Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // The size check makes sure all 32 bytes of the fixed array were written.
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return fail(opensslError("finish SHA-256"));
  }
  return digest;
}

Result<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
  ASSIGN_OR_RETURN(Sha256Stream stream, Sha256Stream::create());
  TRY(stream.update(data));
  return stream.finish();
}

std::string hexString(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // For example, the byte 0xa7 gives 'a' from its high nibble (10), then '7' from its low
    // nibble.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

Result<PkeyPtr> ed25519FromSeed(std::span<const std::uint8_t, kSeedSize> seed) {
  // Ed25519's raw private key is the 32-byte seed itself; OpenSSL derives the public half from it.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(opensslError("derive Ed25519 key"));
  return key;
}

Result<std::array<std::uint8_t, kPublicKeySize>> ed25519PublicKey(EVP_PKEY* key) {
  std::array<std::uint8_t, kPublicKeySize> pub{};
  // The size is passed in as the room available and comes back as the length written, so any
  // length other than 32 is refused.
  std::size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &size) != 1 || size != pub.size()) {
    return fail(opensslError("get Ed25519 public key"));
  }
  return pub;
}

Result<std::array<std::uint8_t, kSignatureSize>> ed25519Sign(std::span<const std::uint8_t, kSeedSize> seed,
                                                             std::string_view message) {
  ASSIGN_OR_RETURN(const PkeyPtr key, ed25519FromSeed(seed));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, so it takes no digest and signs in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(opensslError("start Ed25519 signature"));
  }
  std::array<std::uint8_t, kSignatureSize> sig{};
  std::size_t size = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != sig.size()) {
    return fail(opensslError("Ed25519 signature"));
  }
  return sig;
}

Result<bool> ed25519Verify(std::span<const std::uint8_t, kPublicKeySize> publicKey, std::string_view message,
                           std::span<const std::uint8_t, kSignatureSize> signature) {
  const PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return fail(opensslError("load Ed25519 public key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(opensslError("start Ed25519 verification"));
  }
  const int verified = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 0 is a signature that does not match; OpenSSL may queue the reason, which is no error of ours.
  ERR_clear_error();
  return verified == 1;
}

}  // namespace kolv::signing
