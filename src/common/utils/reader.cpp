/*
 * FdReader hands each read to readSome. MemoryReader copies from the front of its view and drops
 * what it copied, so it returns 0 once the view is empty.
 */
#include "common/utils/reader.hpp"

#include <algorithm>

#include "common/utils/fs.hpp"

namespace kolv::utils {

Result<std::size_t> FdReader::read(std::span<char> buffer) {
  return readSome(fd_, buffer.data(), buffer.size(), path_);
}

Result<std::size_t> MemoryReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buffer.begin());
  rest_.remove_prefix(n);
  return n;
}

}  // namespace kolv::utils
