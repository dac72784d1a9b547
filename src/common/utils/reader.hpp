// The byte sources everything that streams reads from: a descriptor, a block of memory, or another
// reader stacked on top (the gzip decompressor feeds the tar reader, the tar reader feeds extraction).
// Large inputs (package files, the index) pass through a fixed buffer instead of being held whole.
// Readers never own what they read.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::utils {

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // Reads at most buffer.size() bytes into `buffer` and returns how many; 0 only at the end of the
  // stream (or for an empty buffer).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads a descriptor from its current offset, retrying interrupted reads. The descriptor is neither
// owned nor closed; `path` names it in errors ("read <path>: <reason>").
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
  std::string path_;
};

// Reads a block of memory that outlives the reader.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : rest_(data) {}
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

}  // namespace kolv::utils
