#include "common/tarUtils/gzipWriter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kolv::tarutils {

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
  z_stream& zs = writer->stream_;
  const int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return failf("gzip: start compressor: {}", zlibMessage(zs, rc));
  writer->initialised_ = true;
  writer->header_.os = kOsUnknown;
  if (const int hrc = deflateSetHeader(&zs, &writer->header_); hrc != Z_OK) {
    return failf("gzip: set header: {}", zlibMessage(zs, hrc));
  }
  return writer;
}

GzipWriter::GzipWriter(Key, std::vector<Sink*> sinks) : sinks_(std::move(sinks)) {}

GzipWriter::~GzipWriter() {
  if (initialised_) deflateEnd(&stream_);
}

Status GzipWriter::write(std::string_view data) {
  if (error_) return fail(*error_);
  if (finished_) return failf("gzip: write after finish");
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
    // zlib only reads through next_in; the cast drops the const its older API lacks.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(n);
    TRY(deflateAndEmit(Z_NO_FLUSH));
    data.remove_prefix(n);
  }
  return {};
}

Status GzipWriter::finish() {
  if (error_) return fail(*error_);
  if (finished_) return {};
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  TRY(deflateAndEmit(Z_FINISH));
  finished_ = true;
  return {};
}

// Runs deflate until it has taken all input (Z_NO_FLUSH) or ended the member (Z_FINISH), handing
// each filled output buffer to the sinks.
Status GzipWriter::deflateAndEmit(int flush) {
  for (;;) {
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&stream_, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return stop(Error(fmt::format("gzip: compress: {}", zlibMessage(stream_, rc))));
    }
    const std::size_t produced = out_.size() - stream_.avail_out;
    if (produced > 0) {
      TRY(emit(std::string_view(reinterpret_cast<const char*>(out_.data()), produced)));
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return {};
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
