// A byte stream read piece by piece, so that large inputs (package files, the index) pass through a
// fixed buffer instead of being held in memory whole.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "common/global/error.hpp"
#include "common/utils/fs.hpp"

namespace kolv::utils {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buffer.size() bytes into `buffer` and returns how many; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// Reads from a descriptor that the caller keeps open, from its current offset; `path` names it in errors.
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    return readSome(fd_, buffer.data(), buffer.size(), path_);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace kolv::utils
