// Sinks for tests: one that keeps what it receives, and one that fails after a given number of
// bytes, to see how errors travel up through the writers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/tarUtils/sink.hpp"

namespace kolv::testing {

class MemorySink final : public tarutils::Sink {
 public:
  Status write(std::string_view data) override {
    if (data.size() > budget_ - bytes.size()) return failf("memory sink full after {} bytes", bytes.size());
    bytes.append(data);
    if (onWrite) onWrite(data);
    return {};
  }

  // Makes writes fail once `limit` bytes would be exceeded.
  void failAfter(std::size_t limit) { budget_ = limit; }

  std::string bytes;
  // Called after each accepted write, for tests that change files while an archive is written.
  std::function<void(std::string_view)> onWrite;

 private:
  std::size_t budget_ = static_cast<std::size_t>(-1);
};

}  // namespace kolv::testing
