#include "builder/utils/cleanup.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "builder/utils/pkgPrepare.hpp"
#include "common/global/global.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::exists;
using kolv::testing::TempDir;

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

  Cleanup(pkg);
  EXPECT_FALSE(exists(pkg + "/work"));
  EXPECT_FALSE(exists(pkg + "/wrap"));
  EXPECT_TRUE(exists(pkg + "/KOLVBUILD.toml"));
  EXPECT_TRUE(exists("/etc/passwd"));  // the link went, not what it points to
}

TEST(Cleanup, NothingToRemoveIsSilent) {
  const VerboseOn verbose;
  TempDir tmp;
  kolv::testing::writeFile(tmp / "pkg/KOLVBUILD.toml", "[package]\n");
  for (const std::string& pkg : {tmp / "pkg", tmp / "no-such-pkg"}) {
    SCOPED_TRACE(pkg);
    ::testing::internal::CaptureStderr();
    Cleanup(pkg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_TRUE(exists(tmp / "pkg/KOLVBUILD.toml"));
}

TEST(Cleanup, FailureOnWorkLeavesWrap) {
  TempDir tmp;
  const std::string pkg = tmp / "pkg";
  ASSERT_TRUE(PkgPrepare(pkg));
  kolv::testing::writeFile(pkg + "/work/locked/file", "stays");
  kolv::testing::writeFile(pkg + "/wrap/install/file", "stays too");
  ASSERT_EQ(::chmod((pkg + "/work/locked").c_str(), 0555), 0);

  const auto report = kolv::testing::runUnprivileged(tmp.path(), [&] {
    Cleanup(pkg);
    return std::string();
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_TRUE(exists(pkg + "/work/locked/file"));
  EXPECT_TRUE(exists(pkg + "/wrap/install/file"));
}

}  // namespace
}  // namespace kolv::builder::utils
