// Byte sinks: where a compressed archive goes. A sink takes each chunk whole or fails, so the
// writers above it never deal with short writes.
#pragma once

#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::tarutils {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `data` or returns why it could not.
  virtual Status write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own; `name` is the path shown in its errors.
class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace kolv::tarutils
