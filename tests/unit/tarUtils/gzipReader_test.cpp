/*
 * Tests GzipReader by draining it through the decompress helpers, which read until a zero-byte
 * read and stop at the first error. TrickleReader feeds the compressed bytes a few at a time, so
 * headers, blocks, trailers and member boundaries are split across refills. The tests check round
 * trips, concatenated members with zero padding, the exact message for each kind of damaged
 * stream, and that an error from the source reaches the caller word for word.
 */
#include "common/tarUtils/gzipReader.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "common/utils/fs.hpp"
#include "common/utils/reader.hpp"
#include "support/rawtar.hpp"
#include "support/tempdir.hpp"

namespace kolv::tarutils {
namespace {

using testing::rawtar::gzip;

// Hands out at most `step` bytes per read, so every buffer boundary gets crossed somewhere.
class TrickleReader final : public utils::Reader {
 public:
  TrickleReader(std::string_view data, std::size_t step) : inner_(data), step_(step) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Shortens the caller's span to at most step_ bytes; a step larger than the buffer leaves the
    // span whole.
    return inner_.read(buffer.first(std::min(buffer.size(), step_)));
  }

 private:
  utils::MemoryReader inner_;
  std::size_t step_;
};

// Opens and drains a decompressor, reading `chunk` bytes at a time; the first error ends it.
Result<std::string> decompress(utils::Reader& source, std::size_t chunk) {
  // A header error from Open returns here, before any read is made.
  ASSIGN_OR_RETURN(auto reader, GzipReader::Open(source));
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    ASSIGN_OR_RETURN(const std::size_t n, reader->read(buffer));
    // A zero-byte read is the end of the stream, so whatever was collected is the result.
    if (n == 0) return out;
    // Only the first n bytes are new; the rest of the buffer may still hold bytes from an earlier
    // read.
    out.append(buffer, 0, n);
  }
}

Result<std::string> decompress(std::string_view input, std::size_t chunk = 4096) {
  utils::MemoryReader source(input);
  return decompress(source, chunk);
}

// Mixed data: long runs compress well, the counter part does not, so output spans many inflate calls.
std::string sample(std::size_t size) {
  std::string data;
  for (std::size_t i = 0; data.size() < size; ++i) {
    // Every third piece is a run of 1000 'z'; the others are decimal products, e.g. i=1 adds
    // "2654435761" and i=2 adds "5308871522".
    data += (i % 3 == 0) ? std::string(1000, 'z') : std::to_string(i * 2654435761u);
  }
  // The last piece usually overshoots, so the string is cut to exactly size.
  data.resize(size);
  return data;
}

TEST(GzipReader, RoundTripsAcrossBufferBoundaries) {
  // Three input buffers' worth of compressed source forces several refills.
  const std::string data = sample(3 * kGzipInputBufferSize);
  const std::string compressed = gzip(data);
  struct Case {
    std::size_t sourceStep, chunk;
  } cases[] = {{1, 4096}, {7, 1}, {kGzipInputBufferSize, 13}, {1 << 20, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "source step " << c.sourceStep << ", chunk " << c.chunk);
    TrickleReader source(compressed, c.sourceStep);
    const auto out = decompress(source, c.chunk);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, data);
  }
}

TEST(GzipReader, ConcatenatedMembersAndZeroPadding) {
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"two members", gzip("first ") + gzip("second"), "first second"},
      {"empty member in between", gzip("a") + gzip("") + gzip("b"), "ab"},
      {"zero padding", gzip("padded") + std::string(10240, '\0'), "padded"},
      {"members then padding", gzip("x") + gzip("y") + std::string(3, '\0'), "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader source(c.input, 5);  // member boundaries fall inside refills
    const auto out = decompress(source, 4096);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(GzipReader, RefusesDamagedStreams) {
  const std::string good = gzip(sample(100000));
  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 0x01;  // trailer: CRC-32, then length, both little-endian
  std::string badLength = good;
  badLength[badLength.size() - 4] ^= 0x01;
  std::string badMethod = good;
  // Byte 2 of the header is the compression method; 9 is not deflate's 8.
  badMethod[2] = 9;
  // A valid header followed by a final block of the reserved type 3.
  const std::string badBlock = good.substr(0, 10) + "\x07";

  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"empty", "", "gzip: empty input"},
      {"plain text", "hello, world", "gzip: not in gzip format"},
      {"one byte of magic", "\x1f", "gzip: unexpected end of stream"},
      {"header cut", good.substr(0, 6), "gzip: unexpected end of stream"},
      {"body cut", good.substr(0, good.size() / 2), "gzip: unexpected end of stream"},
      {"trailer cut", good.substr(0, good.size() - 3), "gzip: unexpected end of stream"},
      {"data check", badCrc, "gzip: corrupt stream: incorrect data check"},
      {"length check", badLength, "gzip: corrupt stream: incorrect length check"},
      {"method", badMethod, "gzip: corrupt stream: unknown compression method"},
      {"block type", badBlock, "gzip: corrupt stream: invalid block type"},
      {"garbage after member", good + "tail", "gzip: trailing garbage after compressed data"},
      {"member after padding", good + std::string(4, '\0') + gzip("hidden"),
       "gzip: trailing garbage after compressed data"},
      {"second member cut", good + "\x1f\x8b", "gzip: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses an untrickled memory source and the default 4096-byte chunk.
    const auto out = decompress(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(GzipReader, SourceErrorsPassThroughUnchanged) {
  testing::TempDir tmp;
  // Opening the directory succeeds; only the later read fails, with EISDIR.
  auto fd = utils::openFile(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  utils::FdReader source(fd->get(), tmp.path());
  const auto out = decompress(source, 4096);
  ASSERT_FALSE(out);
  // The expected text has no "gzip:" prefix, so the reader must pass the source's error through
  // unwrapped.
  EXPECT_EQ(out.error().message(), "read " + tmp.path() + ": Is a directory");
}

}  // namespace
}  // namespace kolv::tarutils
