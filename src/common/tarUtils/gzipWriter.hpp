// A gzip compressor that writes one member to a list of sinks. The header is fixed (no name, no
// time, operating system "unknown") so that equal input gives equal bytes on every machine.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"
#include "common/tarUtils/sink.hpp"

namespace kolv::tarutils {

// Owns one deflate stream (behind a private implementation, so that zlib stays out of this header);
// the destructor releases it, finish() writes the end of the member.
// Each compressed chunk goes to every sink in the order given; the first failing sink stops the
// writer, and every later call returns that same error.
class GzipWriter final : public Sink {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Starts a member at the default compression level.
  static Result<std::unique_ptr<GzipWriter>> open(std::vector<Sink*> sinks);

  GzipWriter(Key, std::vector<Sink*> sinks);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override;

  // Compresses `data`; output reaches the sinks whenever the output buffer fills.
  Status write(std::string_view data) override;
  // Flushes the last deflate block and the CRC-32 and length trailer. Writing afterwards fails.
  Status finish();

 private:
  // The z_stream with what zlib points into, at a fixed address as zlib requires.
  struct Deflater;

  Status deflateAndEmit(bool finishing);
  Status emit(std::string_view chunk);
  Status stop(Error error);

  std::unique_ptr<Deflater> deflater_;
  bool finished_ = false;
  std::optional<Error> error_;
  std::vector<Sink*> sinks_;
};

}  // namespace kolv::tarutils
