/*
 * Checks PkgPrepare, which makes work, work/install, wrap and wrap/install below a package
 * directory along with any missing parents. It keeps whatever an earlier build left there. It
 * stops at the first of those paths that is a file, naming that path in a "mkdir <path>: Not a
 * directory" error.
 */
#include "builder/utils/pkgPrepare.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::TempDir;

// Listed in the order PkgPrepare makes them, which the blocker cases rely on.
const char* const kWorkspace[] = {"work", "work/install", "wrap", "wrap/install"};

// Returns the permission bits of a directory, or -1 when `path` is not one.
int dirMode(const std::string& path) {
  struct stat st {};
  // Uses lstat, so a link to a directory does not count as a directory.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class UmaskGuard {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PkgPrepare, CreatesWorkspaceWithParentsAndKeepsWhatIsThere) {
  // A fixed umask of 022 keeps the expected 0755 from depending on the test runner's own mask.
  const UmaskGuard mask(022);
  TempDir tmp;
  const std::string pkg = tmp / "missing/parents/pkg";
  ASSERT_TRUE(PkgPrepare(pkg));
  for (const char* dir : kWorkspace) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(dirMode(pkg + "/" + dir), 0755);
  }

  // A second build over the workspace of an earlier one keeps its files.
  kolv::testing::writeFile(pkg + "/work/install/leftover", "earlier build");
  kolv::testing::writeFile(pkg + "/wrap/install/packaged", "earlier wrap");
  ASSERT_TRUE(PkgPrepare(pkg));
  EXPECT_EQ(kolv::testing::readFile(pkg + "/work/install/leftover"), "earlier build");
  EXPECT_EQ(kolv::testing::readFile(pkg + "/wrap/install/packaged"), "earlier wrap");
}

TEST(PkgPrepare, StopsAtTheFirstFileInTheWay) {
  struct Case {
    std::string blocker;
    std::vector<std::string> made;  // the workspace directories that exist afterwards
  } cases[] = {
      {"work", {}},
      {"work/install", {"work"}},
      {"wrap", {"work", "work/install"}},
      {"wrap/install", {"work", "work/install", "wrap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    TempDir tmp;
    const std::string pkg = tmp / "pkg";
    // writeFile makes the blocker's parents, so when work/install is the blocker, work already
    // exists before PkgPrepare runs.
    kolv::testing::writeFile(pkg + "/" + c.blocker, "in the way");

    const Status prepared = PkgPrepare(pkg);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), "mkdir " + pkg + "/" + c.blocker + ": Not a directory");
    for (const char* dir : kWorkspace) {
      SCOPED_TRACE(dir);
      const bool wantMade = std::find(c.made.begin(), c.made.end(), dir) != c.made.end();
      EXPECT_EQ(dirMode(pkg + "/" + dir) != -1, wantMade);
    }
  }
}

}  // namespace
}  // namespace kolv::builder::utils
