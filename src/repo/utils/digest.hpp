// The digest and size recorded in the index for a stored package file, taken from the compressed
// bytes as they are written instead of reading the file back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/signing/crypto.hpp"
#include "common/tarUtils/sink.hpp"

namespace kolv::repo::utils {

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::int64_t size = 0;
};

// Hashes and counts the bytes written to it. Placed after a file's own sink in the same list, it
// sees exactly the bytes the file received.
class DigestSink final : public tarutils::Sink {
 public:
  static Result<DigestSink> create();

  Status write(std::string_view data) override;
  // Returns the SHA-256 and the number of bytes written; the digest is used up afterwards.
  Result<FileDigest> finish();

 private:
  explicit DigestSink(signing::Sha256Stream hash) : hash_(std::move(hash)) {}

  signing::Sha256Stream hash_;
  std::int64_t size_ = 0;
};

}  // namespace kolv::repo::utils
