/*
 * Checks CopyTree, which copies a file or a tree from a source path to a destination path, both in
 * its plain mode and in FileContent::Link mode, where files are hard-linked to the source. The
 * fixture makes an empty src and leaves dst absent. The helpers lstatOf, linkTarget and makeLink
 * record failures through gtest instead of returning errors. The cases cover permission bits
 * including setuid, setgid and sticky, links copied verbatim, pipes recreated, devices skipped,
 * merging into an existing tree, the fallback across file systems, leftover links at a destination
 * name, very deep trees, a missing source and missing destination parents.
 */
#include "builder/utils/copyTree.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fileLimit.hpp"
#include "support/scopedEnv.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::exists;
using kolv::testing::readFile;
using kolv::testing::TempDir;
using kolv::testing::writeFile;

// Uses lstat, so a link is described itself rather than its target; on failure it records a test
// failure and returns a zeroed stat.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// readlink writes no terminating NUL, so the buffer is cut to the byte count it returns; on
// failure the result is empty.
std::string linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  EXPECT_GE(n, 0) << path;
  target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return target;
}

// An ASSERT in a void helper returns only from the helper, so the calling test goes on after a
// failed link.
void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// A source tree `src` and a destination `dst` beside it that does not exist yet.
class CopyTreeTest : public ::testing::Test {
 protected:
  CopyTreeTest() : src_(tmp_ / "src"), dst_(tmp_ / "dst") { EXPECT_EQ(::mkdir(src_.c_str(), 0755), 0); }

  TempDir tmp_;
  std::string src_;
  std::string dst_;
};

TEST_F(CopyTreeTest, KeepsContentsAndPermissionBits) {
  struct Entry {
    std::string path;
    mode_t mode;
    bool dir;
  } entries[] = {
      {"bin", 0755, true},          {"bin/tool", 0755, false}, {"bin/suid", 04755, false},
      {"bin/sgid", 02711, false},   {"etc/conf", 0644, false}, {"secret", 0600, false},
      {"readonly", 0444, false},    {"shared", 01777, true},   {"private", 0700, true},
      {"locked/file", 0644, false}, {"locked", 0555, true},    {"empty", 0750, true},
      {"unsearchable", 0600, true},
  };
  // Directory modes go on last so that the test itself can still fill them.
  for (const auto& e : entries) {
    if (e.dir) {
      // A directory may already exist as the parent that writeFile made for an earlier entry, as
      // locked does for locked/file, so EEXIST is accepted.
      ASSERT_TRUE(::mkdir((src_ + "/" + e.path).c_str(), 0755) == 0 || errno == EEXIST);
    } else {
      writeFile(src_ + "/" + e.path, "contents of " + e.path, 0644);
      // chmod sets the bits exactly, setuid and setgid included, whatever the umask is.
      ASSERT_EQ(::chmod((src_ + "/" + e.path).c_str(), e.mode), 0);
    }
  }
  for (const auto& e : entries) {
    if (e.dir) {
      ASSERT_EQ(::chmod((src_ + "/" + e.path).c_str(), e.mode), 0);
    }
  }

  // Unprivileged, writing clears setuid and setgid and a read-only directory refuses new entries.
  const auto report = kolv::testing::runUnprivileged(tmp_.path(), [&] {
    const Status copied = CopyTree(src_, dst_);
    return copied ? std::string() : copied.error().message();
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  ASSERT_EQ(*report, "");

  for (const auto& e : entries) {
    SCOPED_TRACE(e.path);
    const struct stat st = lstatOf(dst_ + "/" + e.path);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, e.mode);
    EXPECT_EQ(S_ISDIR(st.st_mode), e.dir);
    if (!e.dir) {
      EXPECT_EQ(readFile(dst_ + "/" + e.path), "contents of " + e.path);
    }
  }
}

// Links whose targets are absolute, missing, relative, a directory or outside the tree must all
// come back as links with the same target text, never followed.
TEST_F(CopyTreeTest, CopiesLinksAsLinksAndRecreatesPipes) {
  writeFile(src_ + "/file", "data");
  writeFile(src_ + "/sub/inner", "inner");
  const struct {
    std::string name, target;
  } links[] = {
      {"absolute", "/etc/passwd"}, {"dangling", "no/such/target"}, {"relative", "file"},
      {"to-dir", "sub"},           {"outside", "../../.."},
  };
  for (const auto& l : links) makeLink(l.target, src_ + "/" + l.name);
  ASSERT_EQ(::mkfifo((src_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src_ + "/pipe").c_str(), 0640), 0);

  const Status copied = CopyTree(src_, dst_);
  ASSERT_TRUE(copied) << copied.error().message();

  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    EXPECT_TRUE(S_ISLNK(lstatOf(dst_ + "/" + l.name).st_mode));
    EXPECT_EQ(linkTarget(dst_ + "/" + l.name), l.target);
  }
  // Reading the pipe as a file would wait for a writer; the test instead expects a new pipe
  // carrying the mode 0640.
  const struct stat pipe = lstatOf(dst_ + "/pipe");
  EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
  EXPECT_EQ(pipe.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(dst_ + "/sub/inner"), "inner");
}

TEST_F(CopyTreeTest, SkipsDevices) {
  writeFile(src_ + "/file", "data");
  if (::mknod((src_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device node here: " << std::strerror(errno);
  }
  const Status copied = CopyTree(src_, dst_);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(exists(dst_ + "/null"));
  EXPECT_EQ(readFile(dst_ + "/file"), "data");
}

TEST_F(CopyTreeTest, MergesIntoExistingTree) {
  writeFile(src_ + "/file", "new");
  writeFile(src_ + "/sub/added", "added");
  // The leftover is longer than the new content, so reading back exactly "new" shows the file was
  // truncated; names found only in dst stay.
  writeFile(dst_ + "/file", "a much longer leftover");
  writeFile(dst_ + "/leftover", "kept");
  writeFile(dst_ + "/sub/kept", "kept too");

  const Status copied = CopyTree(src_, dst_);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(dst_ + "/file"), "new");
  EXPECT_EQ(readFile(dst_ + "/leftover"), "kept");
  EXPECT_EQ(readFile(dst_ + "/sub/kept"), "kept too");
  EXPECT_EQ(readFile(dst_ + "/sub/added"), "added");
}

// Linked files share the source's inode, and so its content and bits. A leftover that shares an
// inode with another source file, as an earlier linked run leaves behind, is replaced: truncating
// it would empty that source file.
TEST_F(CopyTreeTest, LinkedFilesShareTheSourceInodeAndLeftoversAreReplaced) {
  writeFile(src_ + "/tool", "#!/bin/sh\n", 04755);
  writeFile(src_ + "/sub/data", "data");
  writeFile(src_ + "/other", "other content");
  ASSERT_EQ(::mkdir(dst_.c_str(), 0755), 0);
  // dst/tool starts as a second name for the inode of src/other, so opening and rewriting it would
  // change src/other.
  ASSERT_EQ(::link((src_ + "/other").c_str(), (dst_ + "/tool").c_str()), 0);

  const Status copied = CopyTree(src_, dst_, FileContent::Link);
  ASSERT_TRUE(copied) << copied.error().message();
  for (const char* name : {"/tool", "/sub/data", "/other"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lstatOf(dst_ + name).st_ino, lstatOf(src_ + name).st_ino);
  }
  EXPECT_EQ(readFile(src_ + "/other"), "other content");
  EXPECT_EQ(lstatOf(dst_ + "/tool").st_mode & 07777, 04755U);
  EXPECT_EQ(lstatOf(dst_ + "/sub").st_ino == lstatOf(src_ + "/sub").st_ino, false) << "directories are made";
}

// Across file systems no link can be made: the content is copied.
TEST_F(CopyTreeTest, LinkedCopyFallsBackToCopyingAcrossFileSystems) {
  struct stat shm {};
  // Needs a writable /dev/shm whose device number differs from the source's, so that a hard link
  // between them cannot be made.
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 || shm.st_dev == lstatOf(src_).st_dev) {
    GTEST_SKIP() << "no writable /dev/shm on another file system";
  }
  // TempDir is expected to create other under TMPDIR, which places it on /dev/shm.
  const testing::ScopedEnv tmpdir("TMPDIR", "/dev/shm");
  const TempDir other;
  writeFile(src_ + "/file", "content", 0640);
  const std::string dst = other / "dst";
  const Status copied = CopyTree(src_, dst, FileContent::Link);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(readFile(dst + "/file"), "content");
  EXPECT_EQ(lstatOf(dst + "/file").st_mode & 07777, 0640U);
  // A link count of one means the file is a separate copy, not a second name for the source.
  EXPECT_EQ(lstatOf(dst + "/file").st_nlink, 1U);
}

// Each case puts a file, a directory or a link at name b in the source, while dst/b is a leftover
// link to a directory outside the tree. mkdir and symlink report EEXIST, the open for the file
// refuses to follow the link (ELOOP), and nothing is written through it.
TEST_F(CopyTreeTest, LeftoverLinkAtANameStopsTheCopy) {
  const std::string outside = tmp_ / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"dir", "mkdir " + dst_ + "/b: File exists"},
      {"file", "open " + dst_ + "/b: Too many levels of symbolic links"},
      {"link", "symlink target " + dst_ + "/b: File exists"},
  };
  // The linked copy the wrap stage makes meets a leftover link the same way.
  for (const FileContent content : {FileContent::Copy, FileContent::Link}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind + (content == FileContent::Link ? " (linked)" : ""));
      // Each case gets fresh trees, so the leftovers of one case cannot affect the next.
      TempDir trees;
      const std::string src = trees / "src";
      const std::string dst = trees / "dst";
      writeFile(src + "/a", "first");
      writeFile(src + "/c", "after the failure");
      if (c.kind == "dir") writeFile(src + "/b/inner", "would land outside");
      if (c.kind == "file") writeFile(src + "/b", "would land outside");
      if (c.kind == "link") makeLink("target", src + "/b");
      ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
      makeLink(outside, dst + "/b");

      const Status copied = CopyTree(src, dst, content);
      ASSERT_FALSE(copied);
      std::string want = c.want;
      // The messages are written with the fixture's dst_, and the path of this case's dst is
      // swapped in.
      want.replace(want.find(dst_), dst_.size(), dst);
      EXPECT_EQ(copied.error().message(), want);
      EXPECT_EQ(readFile(dst + "/a"), "first");
      // a, which comes before b, is copied and c, which comes after, is not, so the copy stops at
      // the first failure instead of going on.
      EXPECT_FALSE(exists(dst + "/c"));
      EXPECT_EQ(linkTarget(dst + "/b"), outside);
      EXPECT_FALSE(exists(outside + "/inner"));
    }
  }
  EXPECT_EQ(lstatOf(outside).st_mode & 07777, 0755u);  // not given the source's mode either
}

TEST_F(CopyTreeTest, LeftoverReadOnlyFileFailsWithoutPrivilege) {
  writeFile(src_ + "/file", "new");
  // Root could open the 0444 leftover anyway; only the unprivileged child makes open fail with
  // EACCES and leave "old" in place.
  writeFile(dst_ + "/file", "old", 0444);
  const auto report = kolv::testing::runUnprivileged(tmp_.path(), [&] {
    const Status copied = CopyTree(src_, dst_);
    return copied ? std::string() : copied.error().message();
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(*report, "open " + dst_ + "/file: Permission denied");
  EXPECT_EQ(readFile(dst_ + "/file"), "old");
}

TEST_F(CopyTreeTest, TreeDeeperThanTheOpenFileLimit) {
  std::string deep;  // more directories than descriptors, two of which each one would hold
  for (int level = 0; level < 100; ++level) deep += "/d";
  writeFile(src_ + deep + "/f", "deep");
  {
    // The lower descriptor limit holds only inside this block, so reading the result afterwards is
    // not affected by it.
    const kolv::testing::FileLimit limit(64);
    const Status copied = CopyTree(src_, dst_);
    ASSERT_TRUE(copied) << copied.error().message();
  }
  EXPECT_EQ(readFile(dst_ + deep + "/f"), "deep");
}

TEST_F(CopyTreeTest, SourceMustExistAndMissingParentsAreMade) {
  const Status missing = CopyTree(tmp_ / "no-such-install", dst_);
  ASSERT_FALSE(missing);
  // The error names the lstat of the source, and nothing is made at the destination.
  EXPECT_EQ(missing.error().message(), "lstat " + tmp_ / "no-such-install" + ": No such file or directory");
  EXPECT_FALSE(exists(dst_));

  writeFile(src_ + "/file", "data", 0640);
  // A single file is the source here, copied to a path whose parent directories a and b do not
  // exist yet; they are made and the mode 0640 is kept.
  const Status file = CopyTree(src_ + "/file", dst_ + "/a/b/file");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(readFile(dst_ + "/a/b/file"), "data");
  EXPECT_EQ(lstatOf(dst_ + "/a/b/file").st_mode & 07777, 0640u);

  const Status tree = CopyTree(src_, tmp_ / "x/y/z");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(readFile(tmp_ / "x/y/z/file"), "data");
}

}  // namespace
}  // namespace kolv::builder::utils
