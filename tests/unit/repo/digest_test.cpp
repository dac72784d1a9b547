// The digest and size recorded for a stored package, checked against sha256sum and stat at sizes
// around the reading buffer's.
#include "repo/utils/digest.hpp"

#include <cstdint>
#include <random>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/tempdir.hpp"

namespace kolv::repo::utils {
namespace {

using testing::TempDir;

TEST(PkgDigest, AgreesWithSha256sumAndStat) {
  constexpr std::size_t kBuffer = 64 * 1024;
  const std::size_t sizes[] = {0, 1, kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer + 17};
  std::mt19937 random(7);
  TempDir tmp;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    const std::string path = tmp / fmt::format("p{}", size);
    testing::writeFile(path, bytes);
    const auto digest = PkgDigest(path);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->sha256, testing::sha256Of(path));
    EXPECT_EQ(std::to_string(digest->size), testing::sizeOf(path));
  }
}

TEST(PkgDigest, ErrorsNameTheFile) {
  TempDir tmp;
  struct Case {
    std::string path, want;
  } cases[] = {
      {tmp / "missing", fmt::format("open {}: No such file or directory", tmp / "missing")},
      {tmp.path(), fmt::format("read {}: Is a directory", tmp.path())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto digest = PkgDigest(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kolv::repo::utils
