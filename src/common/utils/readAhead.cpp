// The buffers go round as a ring: the thread fills buffer produced_ % count while fewer than count are
// out, the caller empties buffer consumed_ % count and gives it back. A buffer changes sides only
// under the lock, so each side touches its bytes alone. The end of the source (or its error) is
// recorded after the last buffer, so the caller meets it exactly where the source did.
#include "common/utils/readAhead.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>

namespace kolv::utils {

ReadAheadReader::ReadAheadReader(Key, Reader& source, std::size_t bufferCount, std::size_t bufferSize)
    : source_(source), buffers_(bufferCount, std::vector<char>(bufferSize)), filled_(bufferCount, 0) {
  assert(bufferCount > 0 && bufferSize > 0);
}

Result<std::unique_ptr<ReadAheadReader>> ReadAheadReader::Start(Reader& source, std::size_t bufferCount,
                                                                std::size_t bufferSize) {
  auto reader = std::make_unique<ReadAheadReader>(Key{}, source, bufferCount, bufferSize);
  try {
    reader->thread_ = std::jthread([self = reader.get()](std::stop_token stop) { self->produce(std::move(stop)); });
  } catch (const std::system_error& e) {
    return fail(Error::system("create thread", e.code().value()));
  }
  return reader;
}

ReadAheadReader::~ReadAheadReader() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // also wakes the thread from waiting for a free buffer
  thread_.join();
}

void ReadAheadReader::produce(std::stop_token stop) {
  for (;;) {
    std::size_t slot = 0;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return produced_ - consumed_ < buffers_.size(); })) return;
      slot = produced_ % buffers_.size();
    }
    // Whole buffers go over, so the hand-over costs one lock per buffer, not one per read.
    std::span<char> space(buffers_[slot]);
    std::size_t filled = 0;
    bool ended = false;
    std::optional<Error> error;
    while (filled < space.size() && !stop.stop_requested()) {
      auto n = source_.read(space.subspan(filled));
      if (!n) {
        error = std::move(n).error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (!ended && !error && filled < space.size()) return;  // stopped: nobody reads on
    const bool last = ended || error.has_value();
    {
      std::lock_guard lock(mutex_);
      filled_[slot] = filled;
      if (filled > 0) ++produced_;
      if (last) {
        ended_ = true;
        error_ = std::move(error);
      }
    }
    changed_.notify_all();
    if (last) return;
  }
}

Result<std::size_t> ReadAheadReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (!holding_) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return produced_ > consumed_ || ended_; });
    if (produced_ == consumed_) {
      if (error_) return fail(*error_);
      return 0;
    }
    holding_ = true;
    offset_ = 0;
  }
  // consumed_ changes only on this side, so it is read here without the lock.
  const std::size_t slot = consumed_ % buffers_.size();
  const std::size_t n = std::min(buffer.size(), filled_[slot] - offset_);
  std::copy_n(buffers_[slot].data() + offset_, n, buffer.data());
  offset_ += n;
  if (offset_ == filled_[slot]) {
    {
      std::lock_guard lock(mutex_);
      ++consumed_;
    }
    holding_ = false;
    changed_.notify_all();
  }
  return n;
}

}  // namespace kolv::utils
