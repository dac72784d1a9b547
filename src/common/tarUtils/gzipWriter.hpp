// A gzip compressor that writes one member to a list of sinks, spreading the work over several
// threads. The bytes depend on the input alone: the header is fixed (no name, no time, operating
// system "unknown"), and the input is cut into blocks of a constant size, each compressed on its own
// with the 32 KiB before it as the dictionary, so any number of workers gives the same member.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"
#include "common/tarUtils/sink.hpp"

namespace kolv::tarutils {

// The uncompressed size of one block. A constant, never derived from the machine: the output
// depends on it.
inline constexpr std::size_t kGzipBlockSize = std::size_t{128} * 1024;
// More workers than this buy nothing on the blocks one archive writer can feed, and each costs
// memory for the blocks it keeps in flight.
inline constexpr unsigned kMaxGzipWorkers = 64;

// Each compressed chunk goes to every sink in the order given, always from the thread that calls
// write() and finish(); the first failing sink stops the writer, and every later call returns that
// same error. With more than one worker a sink's failure may surface on a later call than the one
// whose data caused it, at the latest from finish().
class GzipWriter final : public Sink {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Starts a member at the default compression level. One worker compresses on the calling thread;
  // more start that many threads, which live until the writer is destroyed.
  static Result<std::unique_ptr<GzipWriter>> open(std::vector<Sink*> sinks, unsigned workers);

  GzipWriter(Key, std::vector<Sink*> sinks);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override;

  // Takes `data` into the current block; each full block goes to a worker once more data follows it.
  Status write(std::string_view data) override;
  // Compresses the last block, waits for every block, and writes the CRC-32 and length trailer.
  // Writing afterwards fails.
  Status finish();

 private:
  // The blocks, the worker threads and what they share (behind a private implementation, so that
  // zlib and the thread machinery stay out of this header).
  struct Pool;

  Status handOver(bool last);
  Status emitReady(bool wait);
  Status emit(std::string_view chunk);
  Status stop(Error error);

  std::unique_ptr<Pool> pool_;
  bool finished_ = false;
  std::optional<Error> error_;
  std::vector<Sink*> sinks_;
};

}  // namespace kolv::tarutils
