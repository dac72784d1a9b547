// The digest and size recorded in the index for a stored package file.
#pragma once

#include <cstdint>
#include <string>

#include "common/global/error.hpp"

namespace kolv::repo::utils {

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::int64_t size = 0;
};

// Returns the SHA-256 and the size in bytes of the file at `path`.
Result<FileDigest> PkgDigest(const std::string& path);

}  // namespace kolv::repo::utils
