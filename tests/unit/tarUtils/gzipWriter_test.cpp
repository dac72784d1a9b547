// The gzip layer: its fixed header, the trailer, independence from how input is chunked and from
// the number of workers, its size against one zlib stream, how sinks receive chunks and report
// failures, and the worker counts it refuses.
#include "common/tarUtils/gzipWriter.hpp"

#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "support/gunzip.hpp"
#include "support/memorySink.hpp"

namespace kolv::tarutils {
namespace {

// Half text that compresses, half random bytes that do not; large enough to fill the writer's
// output buffer several times.
std::string mixedData() {
  std::string data;
  for (int i = 0; data.size() < 300'000; ++i) data += "line " + std::to_string(i) + " of some text\n";
  std::mt19937 random(7);
  for (int i = 0; i < 300'000; ++i) data += static_cast<char>(random());
  return data;
}

std::string littleEndian32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string compress(const std::string& data, std::size_t chunk, unsigned workers = 3) {
  testing::MemorySink sink;
  auto gzip = GzipWriter::open({&sink}, workers);
  EXPECT_TRUE(gzip);
  if (!gzip) return {};
  for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
    EXPECT_TRUE((*gzip)->write(std::string_view(data).substr(pos, chunk)));
  }
  EXPECT_TRUE((*gzip)->finish());
  return sink.bytes;
}

TEST(GzipWriter, FixedHeaderAndCrcLengthTrailer) {
  const std::string data = mixedData();
  const std::string gz = compress(data, data.size());
  ASSERT_GT(gz.size(), 18U);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  const auto crc =
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  EXPECT_EQ(gz.substr(gz.size() - 8), littleEndian32(crc) + littleEndian32(static_cast<std::uint32_t>(data.size())));
  EXPECT_EQ(testing::gunzip(gz), data);

  const std::string empty = compress("", 1);
  EXPECT_EQ(testing::gunzip(empty), "");
  EXPECT_EQ(empty.substr(empty.size() - 8), std::string(8, '\0'));
}

TEST(GzipWriter, OutputDoesNotDependOnChunking) {
  const std::string data = mixedData();
  const std::string whole = compress(data, data.size());
  for (const std::size_t chunk : {1UL, 511UL, 4096UL, 65537UL}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(compress(data, chunk), whole);
  }
}

// Whole blocks, a block and a byte, and sizes around one block: each is cut the same way whoever
// compresses it, and every cut must still decompress to the input.
TEST(GzipWriter, OutputDoesNotDependOnTheNumberOfWorkers) {
  const std::string mixed = mixedData();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kGzipBlockSize - 1, kGzipBlockSize, kGzipBlockSize + 1,
                                 4 * kGzipBlockSize, mixed.size()}) {
    SCOPED_TRACE(size);
    std::string data = mixed;
    while (data.size() < size) data += mixed;
    data.resize(size);
    const std::string one = compress(data, 70'000, 1);
    EXPECT_EQ(testing::gunzip(one), data);
    for (const unsigned workers : {2U, 5U, kMaxGzipWorkers}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(compress(data, 70'000, workers), one);
    }
  }
}

// Each block starts with the window before it as its dictionary, so cutting the input costs little;
// a block compressed without it would cost several per cent on text.
TEST(GzipWriter, AboutAsSmallAsOneStream) {
  std::string text;
  for (int i = 0; text.size() < 2'000'000; ++i) {
    text += fmt::format("entry {} of the archive, name path{}/file{} mode 0644\n", i, i % 97, i % 1013);
  }
  uLongf oneStreamSize = compressBound(static_cast<uLong>(text.size()));
  std::string oneStream(oneStreamSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(oneStream.data()), &oneStreamSize,
                      reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6),
            Z_OK);
  const std::string blocks = compress(text, text.size());
  EXPECT_EQ(testing::gunzip(blocks), text);
  EXPECT_LT(static_cast<double>(blocks.size()), static_cast<double>(oneStreamSize) * 1.01)
      << blocks.size() << " bytes against " << oneStreamSize;
}

TEST(GzipWriter, SinksInOrderAndTheFirstFailureSticks) {
  const std::string data = mixedData();
  testing::MemorySink first, second;
  std::size_t firstSizeSeenBySecond = 0;
  second.onWrite = [&](std::string_view chunk) {
    EXPECT_EQ(first.bytes.size(), firstSizeSeenBySecond + chunk.size()) << "the first sink gets each chunk first";
    firstSizeSeenBySecond = first.bytes.size();
  };
  {
    auto gzip = GzipWriter::open({&first, &second}, 3);
    ASSERT_TRUE(gzip);
    ASSERT_TRUE((*gzip)->write(data));
    ASSERT_TRUE((*gzip)->finish());
  }
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(testing::gunzip(first.bytes), data);

  // One worker compresses as blocks are handed over, so the failure shows on the write that caused it.
  testing::MemorySink failing, after;
  failing.failAfter(100);
  auto gzip = GzipWriter::open({&failing, &after}, 1);
  ASSERT_TRUE(gzip);
  const Status written = (*gzip)->write(data);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "memory sink full after 0 bytes");
  EXPECT_EQ(after.bytes, "") << "a failing sink stops the chunk from reaching later sinks";
  for (const Status& s : {(*gzip)->write("more"), (*gzip)->finish()}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), written.error().message());
  }
}

// With workers, blocks go out when they are done, so a failing sink may show on a later call; it
// shows at the latest from finish(), and sticks.
TEST(GzipWriter, WorkersReportASinkFailureByFinish) {
  testing::MemorySink failing;
  failing.failAfter(100);
  auto gzip = GzipWriter::open({&failing}, 4);
  ASSERT_TRUE(gzip);
  const Status written = (*gzip)->write(mixedData());
  const Status finished = (*gzip)->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "memory sink full after 0 bytes");
  if (!written) {
    EXPECT_EQ(written.error().message(), finished.error().message());
  }
  EXPECT_EQ((*gzip)->write("x").error().message(), finished.error().message());
}

TEST(GzipWriter, RefusesWorkerCountsOutOfRange) {
  testing::MemorySink sink;
  EXPECT_FALSE(GzipWriter::open({&sink}, 0));
  EXPECT_FALSE(GzipWriter::open({&sink}, kMaxGzipWorkers + 1));
}

}  // namespace
}  // namespace kolv::tarutils
