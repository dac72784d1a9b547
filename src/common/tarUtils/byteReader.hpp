// The byte source that the archive readers pull from: a file descriptor, a block of memory, or another
// reader stacked on top (the gzip decompressor feeds the tar reader). Readers never own what they read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::tarutils {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  virtual ~ByteReader() = default;

  // Reads up to `size` bytes into `buffer`; returns 0 only at the end of the stream.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// Reads an open descriptor, retrying interrupted reads. The descriptor is neither owned nor closed;
// `name` is the path shown in errors ("read <name>: <reason>").
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  int fd_;
  std::string name_;
};

// Reads a block of memory that outlives the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : rest_(data) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string_view rest_;
};

}  // namespace kolv::tarutils
