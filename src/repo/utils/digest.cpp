/*
 * DigestSink feeds each written chunk to a streaming SHA-256 and adds its length to a running
 * count; finish turns the digest into lowercase hex and pairs it with that count.
 */
#include "repo/utils/digest.hpp"

#include <span>

namespace kolv::repo::utils {

Result<DigestSink> DigestSink::create() {
  ASSIGN_OR_RETURN(signing::Sha256Stream hash, signing::Sha256Stream::create());
  return DigestSink(std::move(hash));
}

Status DigestSink::write(std::string_view data) {
  TRY(hash_.update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  // The size grows only after the hash has accepted the chunk, so a failed update leaves hash and
  // count describing the same bytes.
  size_ += static_cast<std::int64_t>(data.size());
  return {};
}

Result<FileDigest> DigestSink::finish() {
  ASSIGN_OR_RETURN(const signing::Sha256Digest digest, hash_.finish());
  return FileDigest{signing::hexString(digest), size_};
}

}  // namespace kolv::repo::utils
