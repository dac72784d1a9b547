// The writer and the extractor together, as the repository uses them: a tree packed by the writer
// unpacks to the same tree, and packing that again gives the same bytes. Both sides' headers are
// included here on purpose, so their types can never again share a name.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "common/tarUtils/tar.hpp"
#include "common/tarUtils/tarHeader.hpp"
#include "common/tarUtils/tarReader.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/reader.hpp"
#include "support/memorySink.hpp"
#include "support/tempdir.hpp"

namespace kolv::tarutils {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string pack(const std::string& dir) {
  testing::MemorySink sink;
  const Status packed = Tar(dir, {&sink}, {});
  EXPECT_TRUE(packed) << packed.error().message();
  return sink.bytes;
}

TEST(TarRoundTrip, ExtractedTreePacksToTheSameBytes) {
  const mode_t savedMask = ::umask(022);
  testing::TempDir root;
  const std::string longDir = "deep/" + std::string(120, 'd');  // beyond the ustar name fields
  testing::writeFile(root / "src/KOLVPACKAGE.toml", "[package]\nname = 'x'\n");
  testing::writeFile(root / "src/bin/tool", "#!/bin/sh\n", 0750);
  testing::writeFile(root / ("src/" + longDir + "/file"), std::string(70000, 'z'), 0600);
  ASSERT_EQ(::symlink("tool", (root / "src/bin/link").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "src/empty").c_str(), 0700), 0);

  const std::string first = pack(root / "src");
  utils::MemoryReader source(first);
  UntarOptions options = DefaultUntarOptions;
  options.AllowLinks = true;
  const Status unpacked = UntarWithOptions(root / "out", source, options);
  ::umask(savedMask);
  ASSERT_TRUE(unpacked) << unpacked.error().message();

  EXPECT_EQ(testing::readFile(root / "out/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(root / "out/bin/tool"), 0750U);
  EXPECT_EQ(testing::readFile(root / ("out/" + longDir + "/file")), std::string(70000, 'z'));
  EXPECT_EQ(modeOf(root / ("out/" + longDir + "/file")), 0600U);
  std::array<char, 16> link{};
  ASSERT_EQ(::readlink((root / "out/bin/link").c_str(), link.data(), link.size()), 4);
  EXPECT_EQ(std::string(link.data(), 4), "tool");
  EXPECT_EQ(modeOf(root / "out/empty"), 0700U);

  EXPECT_EQ(pack(root / "out"), first);
}

}  // namespace
}  // namespace kolv::tarutils
