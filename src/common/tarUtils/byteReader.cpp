/*
 * Implements the two leaf readers: FdReader hands each read to utils::readSome with its name for
 * errors, and MemoryReader copies from the front of its view, then shrinks it.
 */
#include "common/tarUtils/byteReader.hpp"

#include <algorithm>
#include <cstring>

#include "common/utils/fs.hpp"

namespace kolv::tarutils {

Result<std::size_t> FdReader::read(char* buffer, std::size_t size) { return utils::readSome(fd_, buffer, size, name_); }

Result<std::size_t> MemoryReader::read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, rest_.size());
  if (n > 0) std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace kolv::tarutils
