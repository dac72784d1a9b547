// The digest and size recorded for a stored package, taken from the bytes on their way to the file:
// checked against sha256sum and stat of the file they went to, at sizes and pieces around the
// buffers the writers use.
#include "repo/utils/digest.hpp"

#include <fcntl.h>

#include <cstdint>
#include <random>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "support/oracles.hpp"
#include "support/tempdir.hpp"

namespace kolv::repo::utils {
namespace {

using testing::TempDir;

TEST(DigestSink, AgreesWithSha256sumAndStatOfTheFileWritten) {
  constexpr std::size_t kBuffer = 64 * 1024;
  struct Case {
    std::size_t size, piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kBuffer - 1, kBuffer},
      {kBuffer, kBuffer},
      {kBuffer + 1, kBuffer},
      {3 * kBuffer + 17, 1000},
      {3 * kBuffer + 17, 7},
  };
  std::mt19937 random(7);
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in pieces of {}", c.size, c.piece));
    std::string bytes(c.size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    const std::string path = tmp / fmt::format("p{}-{}", c.size, c.piece);
    auto fd = kolv::utils::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_TRUE(fd) << fd.error().message();
    tarutils::FdSink file(fd->get(), path);
    auto digest = DigestSink::create();
    ASSERT_TRUE(digest) << digest.error().message();
    // In the order PkgBuildTar uses: the file first.
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
      const std::string_view piece = std::string_view(bytes).substr(at, c.piece);
      ASSERT_TRUE(file.write(piece));
      ASSERT_TRUE(digest->write(piece));
    }
    const auto finished = digest->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->sha256, testing::sha256Of(path));
    EXPECT_EQ(std::to_string(finished->size), testing::sizeOf(path));
  }
}

}  // namespace
}  // namespace kolv::repo::utils
