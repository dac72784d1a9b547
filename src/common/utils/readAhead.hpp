// A reader that runs another reader on a thread of its own, a few fixed-size buffers ahead of the
// caller, so that producing the bytes (inflating a package) overlaps with using them (writing the
// files out). The caller sees the same bytes and, where the source failed, the same error at the
// same place in the stream; memory stays at the buffers whatever the length of the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/global/error.hpp"
#include "common/utils/reader.hpp"

namespace kolv::utils {

class ReadAheadReader final : public Reader {
 public:
  static constexpr std::size_t kBufferCount = 4;
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

  // Starts reading `source` on a new thread. From then on only that thread reads `source`, which
  // must outlive this reader and must come back from every read in bounded time (a file, memory or
  // a decompressor over them): stopping waits for the read under way.
  static Result<std::unique_ptr<ReadAheadReader>> Start(Reader& source, std::size_t bufferCount = kBufferCount,
                                                        std::size_t bufferSize = kBufferSize);

  // Only Start makes readers; the key keeps the constructor usable by std::make_unique alone.
  class Key {
    friend class ReadAheadReader;
    Key() = default;
  };
  ReadAheadReader(Key, Reader& source, std::size_t bufferCount, std::size_t bufferSize);
  // Stops the thread and waits for it, wherever either side was.
  ~ReadAheadReader() override;

  // Returns the source's bytes in order; once they are all handed out, 0 at the end of the source or
  // the error the source returned, as often as asked.
  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  // Fills buffers until the source ends, fails or a stop is requested.
  void produce(std::stop_token stop);

  Reader& source_;
  std::vector<std::vector<char>> buffers_;
  std::vector<std::size_t> filled_;  // bytes held by each buffer once handed over

  // Guards the counts and the end below; a buffer itself belongs to one side at a time, as the
  // counts say, and is touched without the lock.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t produced_ = 0;  // buffers handed over so far
  std::size_t consumed_ = 0;  // buffers given back so far
  bool ended_ = false;        // the source is done: ended, or failed with `error_`
  std::optional<Error> error_;

  // The caller's place in the buffer it holds, if any; only the caller touches these.
  bool holding_ = false;
  std::size_t offset_ = 0;

  // Last, so that it is stopped and joined before anything it uses goes away.
  std::jthread thread_;
};

}  // namespace kolv::utils
