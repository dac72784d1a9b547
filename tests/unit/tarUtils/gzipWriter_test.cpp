// The gzip layer: its fixed header, the trailer, independence from how input is chunked, and
// how sinks receive chunks and report failures.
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

std::string compress(const std::string& data, std::size_t chunk) {
  testing::MemorySink sink;
  auto gzip = GzipWriter::open({&sink});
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

TEST(GzipWriter, SinksInOrderAndTheFirstFailureSticks) {
  const std::string data = mixedData();
  testing::MemorySink first, second;
  std::size_t firstSizeSeenBySecond = 0;
  second.onWrite = [&](std::string_view chunk) {
    EXPECT_EQ(first.bytes.size(), firstSizeSeenBySecond + chunk.size()) << "the first sink gets each chunk first";
    firstSizeSeenBySecond = first.bytes.size();
  };
  {
    auto gzip = GzipWriter::open({&first, &second});
    ASSERT_TRUE(gzip);
    ASSERT_TRUE((*gzip)->write(data));
    ASSERT_TRUE((*gzip)->finish());
  }
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(testing::gunzip(first.bytes), data);

  testing::MemorySink failing, after;
  failing.failAfter(100);
  auto gzip = GzipWriter::open({&failing, &after});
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

}  // namespace
}  // namespace kolv::tarutils
