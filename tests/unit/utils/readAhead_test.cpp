// The read-ahead reader: the caller gets the source's bytes in order whatever the sizes on either
// side, the source's error exactly where the source gave it, and a caller that stops early ends the
// thread after at most the buffers' worth of reading. Small buffers make the ring wrap many times.
#include "common/utils/readAhead.hpp"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace kolv::utils {
namespace {

constexpr std::size_t kCount = 3;
constexpr std::size_t kSize = 1000;

// Hands out `data` in pieces of at most `piece` bytes, then ends, or fails with `error` when set.
// `handedOut` may be looked at once the reader reading it has gone.
class PiecewiseReader final : public Reader {
 public:
  PiecewiseReader(std::string data, std::size_t piece, std::optional<Error> error = std::nullopt)
      : data_(std::move(data)), piece_(piece), error_(std::move(error)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (handedOut == data_.size()) {
      if (error_) return fail(*error_);
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - handedOut});
    std::copy_n(data_.data() + handedOut, n, buffer.data());
    handedOut += n;
    return n;
  }

  std::size_t handedOut = 0;

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<Error> error_;
};

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

// Reads `reader` in pieces of `piece` until it returns 0 or fails, and returns what it got.
std::string readAll(Reader& reader, std::size_t piece, Status& status) {
  std::string got;
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      status = fail(std::move(n).error());
      return got;
    }
    if (*n == 0) return got;
    got.append(buffer, 0, *n);
  }
}

TEST(ReadAheadReader, HandsOutTheSourceBytesInOrder) {
  struct Case {
    std::size_t size, sourcePiece, readPiece;
  } cases[] = {
      {0, 1, 64},
      {1, 1, 1},
      {kSize - 1, kSize, 4096},
      {kSize, 7, kSize},
      {kSize + 1, 64, 1},
      {kCount * kSize, kSize, 333},
      {kCount * kSize + 1, 4096, 4096},
      {25 * kSize + 3, 13, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, source pieces {}, read pieces {}", c.size, c.sourcePiece, c.readPiece));
    PiecewiseReader source(pattern(c.size), c.sourcePiece);
    auto reader = ReadAheadReader::Start(source, kCount, kSize);
    ASSERT_TRUE(reader) << reader.error().message();
    Status status;
    EXPECT_EQ(readAll(**reader, c.readPiece, status), pattern(c.size));
    EXPECT_TRUE(status);
    char byte = 0;
    EXPECT_EQ((*reader)->read({&byte, 1}), 0U);  // the end stays the end
  }
}

TEST(ReadAheadReader, SourceErrorComesAfterTheBytesBeforeItAndStays) {
  const Error error = Error::system("read", "/the/package", EIO);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kSize, 2 * kSize + 500, 10 * kSize}) {
    SCOPED_TRACE(size);
    PiecewiseReader source(pattern(size), 300, error);
    auto reader = ReadAheadReader::Start(source, kCount, kSize);
    ASSERT_TRUE(reader) << reader.error().message();
    Status status;
    EXPECT_EQ(readAll(**reader, 512, status), pattern(size));
    for (int again = 0; again < 2; ++again) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "read /the/package: Input/output error");
      EXPECT_EQ(status.error().kind(), ErrorKind::System);
      EXPECT_EQ(status.error().errnum(), EIO);
      char byte = 0;
      auto next = (*reader)->read({&byte, 1});
      status = next ? Status() : fail(std::move(next).error());
    }
  }
}

// However far the caller got, going away stops the thread, which by then has read at most the
// buffers' worth past what the caller took.
TEST(ReadAheadReader, CallerThatStopsEarlyEndsTheThread) {
  constexpr std::size_t kLong = 1000 * kSize;
  for (const std::size_t taken : {std::size_t{0}, std::size_t{1}, kSize, 5 * kSize + 17}) {
    SCOPED_TRACE(taken);
    PiecewiseReader source(pattern(kLong), 100, Error("never reached"));
    {
      auto reader = ReadAheadReader::Start(source, kCount, kSize);
      ASSERT_TRUE(reader) << reader.error().message();
      std::string buffer(taken, '\0');
      std::size_t got = 0;
      while (got < taken) {
        auto n = (*reader)->read(std::span(buffer).subspan(got));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
      }
      EXPECT_EQ(buffer, pattern(kLong).substr(0, taken));
    }
    EXPECT_LE(source.handedOut, taken + kCount * kSize);
  }
}

}  // namespace
}  // namespace kolv::utils
