/*
 * Checks Cleanup on package directories set up by PkgPrepare. Cleanup removes work and wrap with
 * everything in them, leaves the other package files alone, removes links without following them,
 * and succeeds without a word when there is nothing to remove. Tests that depend on ordinary
 * permission rules call it through runUnprivileged and skip when privileges cannot be dropped. The
 * last test needs root to build a directory the unprivileged child cannot open, and it expects the
 * error from work to be returned while wrap is still removed.
 */
#include "builder/utils/cleanup.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "builder/utils/pkgPrepare.hpp"
#include "common/global/global.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::exists;
using kolv::testing::TempDir;

// Calls SetGlobals(true) for its lifetime and SetGlobals(false) when destroyed, so the setting
// cannot leak into later tests.
class VerboseOn {
 public:
  VerboseOn() { global::SetGlobals(true); }
  ~VerboseOn() { global::SetGlobals(false); }
};

TEST(Cleanup, RemovesWorkAndWrapOnly) {
  TempDir tmp;
  const std::string pkg = tmp / "pkg";
  ASSERT_TRUE(PkgPrepare(pkg));
  kolv::testing::writeFile(pkg + "/KOLVBUILD.toml", "[package]\n");
  kolv::testing::writeFile(pkg + "/work/install/usr/bin/tool", "binary");
  kolv::testing::writeFile(pkg + "/wrap/KOLVPACKAGE.toml", "manifest");
  ASSERT_EQ(::symlink("/etc", (pkg + "/work/etc-link").c_str()), 0);

  const Status cleaned = Cleanup(pkg);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_FALSE(exists(pkg + "/work"));
  EXPECT_FALSE(exists(pkg + "/wrap"));
  EXPECT_TRUE(exists(pkg + "/KOLVBUILD.toml"));
  EXPECT_TRUE(exists("/etc/passwd"));  // the link went, not what it points to
}

TEST(Cleanup, NothingToRemoveIsSilent) {
  const VerboseOn verbose;
  TempDir tmp;
  kolv::testing::writeFile(tmp / "pkg/KOLVBUILD.toml", "[package]\n");
  // One package holds only KOLVBUILD.toml and the other does not exist at all; both must succeed
  // and write nothing to standard error.
  for (const std::string& pkg : {tmp / "pkg", tmp / "no-such-pkg"}) {
    SCOPED_TRACE(pkg);
    ::testing::internal::CaptureStderr();
    const Status cleaned = Cleanup(pkg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(cleaned) << cleaned.error().message();
  }
  EXPECT_TRUE(exists(tmp / "pkg/KOLVBUILD.toml"));
}

// Build tools leave read-only trees (chmod -R a-w); an ordinary user still removes them.
TEST(Cleanup, ReadOnlyDirectoriesOfTheUserGo) {
  TempDir tmp;
  const std::string pkg = tmp / "pkg";
  ASSERT_TRUE(PkgPrepare(pkg));
  kolv::testing::writeFile(pkg + "/work/install/usr/share/doc/f", "x");
  kolv::testing::writeFile(pkg + "/work/shut/inner/g", "y");
  kolv::testing::writeFile(pkg + "/wrap/install/usr/bin/tool", "z");
  // The modes include no bits at all on a directory that still holds a file, and write-and-search
  // without read, so Cleanup must give permissions back before it can list and unlink.
  for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"/work/install/usr/share/doc", 0555},
           {"/work/install/usr/share", 0555},
           {"/work/install", 0500},
           {"/work/shut/inner", 0},
           {"/work/shut", 0300},
           {"/wrap/install/usr/bin", 0555},
           {"/work", 0555},
       }) {
    ASSERT_EQ(::chmod((pkg + dir).c_str(), mode), 0) << dir;
  }

  const auto report = kolv::testing::runUnprivileged(tmp.path(), [&] {
    const Status cleaned = Cleanup(pkg);
    return cleaned ? std::string() : cleaned.error().message();
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(*report, "");
  EXPECT_FALSE(exists(pkg + "/work"));
  EXPECT_FALSE(exists(pkg + "/wrap"));
}

// A directory of another user cannot be opened up: the failure is returned, and wrap goes all the same.
TEST(Cleanup, ForeignDirectoryIsAnErrorAndWrapStillGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  TempDir tmp;
  TempDir foreign;  // made and kept by root, outside the tree given away
  const std::string pkg = tmp / "pkg";
  ASSERT_TRUE(PkgPrepare(pkg));
  kolv::testing::writeFile(pkg + "/wrap/install/file", "goes");

  // Runs nothing, but it hands the tree to the unprivileged ids, and that ownership stays on disk
  // after the child ends.
  const auto report = kolv::testing::runUnprivileged(tmp.path(), [&] { return std::string(); });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  // Made after the tree was given away, so that it stays root's.
  kolv::testing::writeFile(pkg + "/work/root-owned/file", "stays");
  ASSERT_EQ(::chmod((pkg + "/work/root-owned").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(foreign.path().c_str(), 0755), 0);

  // This run gives away the separate foreign directory instead, so pkg keeps the owner from the
  // first run and root-owned stays root's.
  const auto failed = kolv::testing::runUnprivileged(foreign.path(), [&] {
    const Status cleaned = Cleanup(pkg);
    // Returning "no error" makes an unexpected success show up as a wrong message rather than as
    // "".
    return cleaned ? std::string("no error") : cleaned.error().message();
  });
  // The first run already showed that privileges can be dropped, so a missing report here is a
  // failure rather than a skip.
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "unlink " + pkg + "/work/root-owned/file: Permission denied");
  EXPECT_TRUE(exists(pkg + "/work/root-owned/file"));
  EXPECT_FALSE(exists(pkg + "/wrap"));
}

}  // namespace
}  // namespace kolv::builder::utils
