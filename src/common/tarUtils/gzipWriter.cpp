#include "common/tarUtils/gzipWriter.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace kolv::tarutils {

struct GzipWriter::Deflater {
  z_stream stream{};
  // zlib keeps a pointer to this until the header is written by the first deflate call.
  gz_header header{};
  bool live = false;
  std::array<unsigned char, std::size_t{64} * 1024> out{};

  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (live) ::deflateEnd(&stream);
  }
};

namespace {

// windowBits 15 plus 16: zlib frames the deflate data as a gzip member with CRC-32 and length.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
// The operating-system byte 255 says "unknown", so the machine that packs leaves no trace.
constexpr int kOsUnknown = 255;

std::string zlibMessage(const z_stream& stream, int code) {
  return stream.msg != nullptr ? stream.msg : fmt::format("error {}", code);
}

}  // namespace

Result<std::unique_ptr<GzipWriter>> GzipWriter::open(std::vector<Sink*> sinks) {
  auto writer = std::make_unique<GzipWriter>(Key(), std::move(sinks));
  Deflater& deflater = *writer->deflater_;
  z_stream& zs = deflater.stream;
  const int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return failf("gzip: start compressor: {}", zlibMessage(zs, rc));
  deflater.live = true;
  deflater.header.os = kOsUnknown;
  if (const int hrc = deflateSetHeader(&zs, &deflater.header); hrc != Z_OK) {
    return failf("gzip: set header: {}", zlibMessage(zs, hrc));
  }
  return writer;
}

GzipWriter::GzipWriter(Key, std::vector<Sink*> sinks)
    : deflater_(std::make_unique<Deflater>()), sinks_(std::move(sinks)) {}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(std::string_view data) {
  if (error_) return fail(*error_);
  if (finished_) return failf("gzip: write after finish");
  z_stream& zs = deflater_->stream;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    // zlib only reads through next_in; the cast drops the const its older API lacks.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(n);
    TRY(deflateAndEmit(false));
    data.remove_prefix(n);
  }
  return {};
}

Status GzipWriter::finish() {
  if (error_) return fail(*error_);
  if (finished_) return {};
  deflater_->stream.next_in = nullptr;
  deflater_->stream.avail_in = 0;
  TRY(deflateAndEmit(true));
  finished_ = true;
  return {};
}

// Runs deflate until it has taken all input or, when `finishing`, ended the member, handing each
// filled output buffer to the sinks.
Status GzipWriter::deflateAndEmit(bool finishing) {
  z_stream& zs = deflater_->stream;
  auto& out = deflater_->out;
  for (;;) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, finishing ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return stop(Error(fmt::format("gzip: compress: {}", zlibMessage(zs, rc))));
    }
    const std::size_t produced = out.size() - zs.avail_out;
    if (produced > 0) {
      TRY(emit(std::string_view(reinterpret_cast<const char*>(out.data()), produced)));
    }
    if (finishing ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
  }
}

Status GzipWriter::emit(std::string_view chunk) {
  for (Sink* sink : sinks_) {
    if (auto written = sink->write(chunk); !written) return stop(std::move(written).error());
  }
  return {};
}

Status GzipWriter::stop(Error error) {
  error_ = error;
  return fail(std::move(error));
}

}  // namespace kolv::tarutils
