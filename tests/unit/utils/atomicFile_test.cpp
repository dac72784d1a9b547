/*
 * Tests writeFileAtomic and AtomicFileTarget. Each test works in a fresh TempDir, writes through
 * writeFileAtomic, then checks the contents with testing::readFile and the permission bits with
 * modeOf. It also uses entriesOf to check that the directory holds only the expected names, so no
 * temporary file is left behind. The last test feeds a real temporary path from
 * AtomicFile::create, and a set of near-miss names, through AtomicFileTarget.
 */
#include "common/utils/atomicFile.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "common/utils/path.hpp"
#include "support/tempdir.hpp"

namespace kolv::utils {
namespace {

using testing::TempDir;

// Sorts the names and drops "." and "..", so a whole listing compares equal to a literal vector; a
// failed opendir records a test failure and yields an empty list.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  const DirPtr d(::opendir(dir.c_str()));
  EXPECT_NE(d, nullptr) << dir;
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; lstat does
  // not follow a link.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, NewFileModeFollowsUmask) {
  struct Case {
    mode_t umask, want;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {027, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    const mode_t old = ::umask(c.umask);
    auto written = writeFileAtomic(dir / "sig", "text\n", 0644);
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(modeOf(dir / "sig"), c.want);
    EXPECT_EQ(testing::readFile(dir / "sig"), "text\n");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"sig"});
  }
}

TEST(WriteFileAtomic, ReplacementKeepsModeAndReplacesLinksThemselves) {
  TempDir dir;
  // Old contents longer than the new ones would show a leftover tail, and 0604 differs from the
  // requested 0644, showing that an existing file's mode wins.
  testing::writeFile(dir / "sig", "old contents, longer than the new\n", 0604);
  testing::writeFile(dir / "target", "target\n", 0600);
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(dir / "sig", "new\n", 0644));
  ASSERT_TRUE(writeFileAtomic(dir / "link", "through link?\n", 0644));
  EXPECT_EQ(testing::readFile(dir / "sig"), "new\n");
  EXPECT_EQ(modeOf(dir / "sig"), 0604U);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced by the new file";
  EXPECT_EQ(testing::readFile(dir / "link"), "through link?\n");
  EXPECT_EQ(testing::readFile(dir / "target"), "target\n");
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"link", "sig", "target"}));
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
  auto written = writeFileAtomic(dir / "taken", "data\n", 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(EISDIR)) << written.error().message();
  // The rename error names the hidden ".taken." temporary beside the target, so the failure came
  // after the temporary was written.
  EXPECT_TRUE(written.error().message().starts_with("rename " + dir.path() + "/.taken.")) << written.error().message();
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(entriesOf(dir / "taken").empty());

  auto missingDir = writeFileAtomic(dir / "missing/sig", "data\n", 0644);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().is(ENOENT)) << missingDir.error().message();
}

// The names a live writer's temporary file really gets are recognised, and nothing else is.
TEST(AtomicFileTarget, RecognisesTemporaryNamesOnly) {
  TempDir dir;
  auto file = AtomicFile::create(dir / "repo.db.sig", 0644);
  ASSERT_TRUE(file);
  EXPECT_EQ(AtomicFileTarget(baseName(file->tempPath())), std::optional<std::string_view>("repo.db.sig"));

  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {".a.kolv.tar.gz.AbCdEfGh", "a.kolv.tar.gz"},
      {".x.abcdefgh", "x"},
      {"..abcdefgh", std::nullopt},            // no target
      {"repo.db.sig.abcdefgh", std::nullopt},  // not hidden
      {".repo.db.sig.abcdefg", std::nullopt},  // seven letters
      {".repo.db.sig.abcdefg1", std::nullopt},
      {".repo.db.sig-abcdefgh", std::nullopt},
      {".repo.db.sig", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AtomicFileTarget(c.name), c.want);
  }
}

}  // namespace
}  // namespace kolv::utils
