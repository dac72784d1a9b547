#include "common/utils/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/utils/reader.hpp"
#include "support/fileLimit.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::utils {
namespace {

using testing::FileLimit;
using testing::TempDir;

// The user runUnprivileged switches to when the tests run as root.
constexpr uid_t kNobody = 65534;

// Builds `levels` directories "dd" below `root`, made relative to descriptors since their paths pass
// PATH_MAX, with a file in every hundredth level, which then gets `mode`, and a link to ".." in the
// level halfway between. Under root everything belongs to `owner`, since runUnprivileged cannot give
// away a tree it cannot reach by path.
void buildDeepTree(const std::string& root, int levels, mode_t mode, uid_t owner) {
  const bool chown = ::geteuid() == 0;
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  if (chown) {
    ASSERT_EQ(::fchown(dir.get(), owner, owner), 0);
  }
  for (int level = 1; level <= levels; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "dd", 0755), 0) << level;
    Fd next(::openat(dir.get(), "dd", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(next) << level;
    if (chown) {
      ASSERT_EQ(::fchown(next.get(), owner, owner), 0);
    }
    if (level % 100 == 50) {
      ASSERT_EQ(::symlinkat("..", next.get(), "up"), 0);
    }
    if (level % 100 == 0) {
      Fd file(::openat(next.get(), "f", O_WRONLY | O_CREAT, 0644));
      ASSERT_TRUE(file);
      if (chown) {
        ASSERT_EQ(::fchown(file.get(), owner, owner), 0);
      }
      ASSERT_EQ(::fchmod(next.get(), mode), 0);
    }
    dir = std::move(next);
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveAll, TreeDeeperThanPathMaxAndTheOpenFileLimit) {
  TempDir tmp;
  const std::string root = tmp / "deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  constexpr int kLevels = 2500;  // 7,500 bytes of path
  static_assert(3 * kLevels > PATH_MAX);
  buildDeepTree(root, kLevels, 0755, ::geteuid());
  {
    const FileLimit limit(64);
    for (const auto remove : {removeAll, removeAllForce}) {
      const Status removed = remove(root);
      ASSERT_TRUE(removed) << removed.error().message();
    }
  }
  EXPECT_FALSE(exists(root));
}

// An unpacked package may hold directories its owner cannot write or read, at any depth; the forcing
// removal opens them up on its way down, the plain one reports what it could not remove.
TEST(RemoveAll, ReadOnlyDirectoriesDeepDown) {
  TempDir tmp;
  TempDir deep;  // outside the tree given away, which must be reachable by path
  const std::string root = deep / "tree";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  buildDeepTree(root, 1500, 0555, kNobody);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(deep.path().c_str(), kNobody, kNobody), 0);
  }
  std::string locked = root;
  for (int level = 1; level <= 100; ++level) locked += "/dd";
  const std::string shut = tmp / "shut";  // its owner may neither read nor search it
  ASSERT_EQ(::mkdir(shut.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((shut + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shut.c_str(), 0200), 0);

  const auto report = testing::runUnprivileged(tmp.path(), [&] {
    std::string text;
    const Status plain = removeAll(root);
    text += plain ? "plain removal succeeded\n" : plain.error().message() + "\n";
    for (const std::string& path : {root, shut}) {
      const Status forced = removeAllForce(path);
      text += forced ? "" : forced.error().message() + "\n";
    }
    return text;
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(*report, "unlink " + locked + "/f: Permission denied\n");
  EXPECT_FALSE(exists(root));
  EXPECT_FALSE(exists(shut));
}

TEST(SumRegularFileSizes, CountsEveryNameAndStopsPastTheLimit) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  testing::writeFile(root + "/a", std::string(100, 'a'));
  testing::writeFile(root + "/sub/deeper/b", std::string(30, 'b'));
  ASSERT_EQ(::link((root + "/a").c_str(), (root + "/sub/hard").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root + "/link").c_str()), 0);  // not followed
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);  // not opened
  for (int i = 0; i < 10; ++i) testing::writeFile(root + "/many/f" + std::to_string(i), std::string(1000, 'm'));

  struct Case {
    std::string dir;
    std::int64_t limit, want;
  } cases[] = {
      {root + "/sub", 1000, 130},
      {root, 1 << 20, 100 + 130 + 10000},
      {root + "/many", 10000, 10000},  // at the limit is not past it
      {root + "/many", 2500, 3000},    // three files pass it; the rest are not looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + std::to_string(c.limit));
    const Result<std::int64_t> sum = sumRegularFileSizes(c.dir, c.limit);
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(*sum, c.want);
  }
  const Result<std::int64_t> missing = sumRegularFileSizes(root + "/none", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + root + "/none: No such file or directory");
}

TEST(ReadLinkAt, WholeTargetsByNameAndThroughTheLinksOwnDescriptor) {
  TempDir tmp;
  const Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir);
  // Lengths around the first buffer's size (a text that fills it may have been cut) and far past it.
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{4000}}) {
    SCOPED_TRACE(length);
    std::string target;
    while (target.size() < length) target += fmt::format("../d{}/", target.size());
    target.resize(length);
    const std::string name = fmt::format("l{}", length);
    ASSERT_EQ(::symlinkat(target.c_str(), dir.get(), name.c_str()), 0);

    const Result<std::string> byName = readLinkAt(dir.get(), name.c_str(), tmp / name);
    ASSERT_TRUE(byName) << byName.error().message();
    EXPECT_EQ(*byName, target);
    const Fd link(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW));
    ASSERT_TRUE(link);
    const Result<std::string> byFd = readLinkAt(link.get(), "", tmp / name);
    ASSERT_TRUE(byFd) << byFd.error().message();
    EXPECT_EQ(*byFd, target);
  }

  testing::writeFile(tmp / "file", "");
  struct Case {
    const char* name;
    std::string want;
    int errnum;
  } failures[] = {
      {"file", fmt::format("readlink {}/file: Invalid argument", tmp.path()), EINVAL},
      {"missing", fmt::format("readlink {}/missing: No such file or directory", tmp.path()), ENOENT},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = readLinkAt(AT_FDCWD, (tmp / c.name).c_str(), tmp / c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().is(c.errnum));  // callers tell a vanished link from other failures
  }
}

TEST(DirLister, EveryNameOnceWithItsTypeOverManyReads) {
  TempDir tmp;
  const std::string dir = tmp / "dir";
  std::map<std::string, unsigned char> want;
  // About 200 KiB of records: many times what one read of the lister takes.
  for (int i = 0; i < 1500; ++i) {
    const std::string name = fmt::format("{:04}-{}", i, std::string(100, 'n'));
    testing::writeFile(dir + "/" + name, "");
    want[name] = DT_REG;
  }
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  want["sub"] = DT_DIR;
  ASSERT_EQ(::symlink("sub", (dir + "/link").c_str()), 0);
  want["link"] = DT_LNK;

  DirLister lister;
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd);
  std::map<std::string, unsigned char> got;
  std::size_t calls = 0;
  const Status listed = lister.list(fd.get(), dir, [&](std::string_view name, unsigned char type) -> Status {
    ++calls;
    got[std::string(name)] = type;
    return {};
  });
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(calls, want.size());  // no name twice, no "." or ".."
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, type] : want) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    // Some file systems leave the type to a stat; the callers handle DT_UNKNOWN.
    if (it->second != DT_UNKNOWN) {
      EXPECT_EQ(it->second, type) << name;
    }
  }

  // The callback's first error ends the listing; a descriptor that is no directory fails the read.
  const Fd again(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  calls = 0;
  const Status stopped = lister.list(again.get(), dir, [&](std::string_view, unsigned char) -> Status {
    return ++calls == 3 ? failf("stop here") : Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop here");
  EXPECT_EQ(calls, 3u);
  const std::string file = dir + "/" + want.begin()->first;
  const Fd notDir(::open(file.c_str(), O_RDONLY));
  const Status failed = lister.list(notDir.get(), file, [](std::string_view, unsigned char) -> Status { return {}; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "readdirent " + file + ": Not a directory");
}

// Stand-ins for copy_file_range: the ways a kernel or file system declines to copy.
ssize_t refuseCrossDevice(int, off64_t*, int, off64_t*, std::size_t, unsigned) {
  errno = EXDEV;
  return -1;
}
ssize_t refuseMissingCall(int, off64_t*, int, off64_t*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
ssize_t refuseInvalid(int, off64_t*, int, off64_t*, std::size_t, unsigned) {
  errno = EINVAL;
  return -1;
}
// Copies a first piece in the kernel, then declines as a file system without support does.
ssize_t copyOnePieceThenRefuse(int in, off64_t* inOffset, int out, off64_t* outOffset, std::size_t, unsigned flags) {
  if (::lseek(out, 0, SEEK_CUR) == 0) return ::copy_file_range(in, inOffset, out, outOffset, 1000, flags);
  errno = EOPNOTSUPP;
  return -1;
}
// Finds nothing to copy where the size promises more, as for pseudo-files.
ssize_t copyNothing(int, off64_t*, int, off64_t*, std::size_t, unsigned) { return 0; }

TEST(CopyFileData, KernelCopyOrReadAndWriteWhereItDeclines) {
  TempDir tmp;
  std::string data;
  for (int i = 0; data.size() < 300'000; ++i) data += std::to_string(i * 7919) + ",";
  testing::writeFile(tmp / "in", data);
  struct Case {
    const char* what;
    CopyRangeCall call;
  } cases[] = {
      {"kernel", ::copy_file_range},
      {"cross-device", refuseCrossDevice},
      {"no such call", refuseMissingCall},
      {"invalid", refuseInvalid},
      {"one piece, then unsupported", copyOnePieceThenRefuse},
      {"nothing before the size", copyNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Fd in(::open((tmp / "in").c_str(), O_RDONLY));
    const Fd out(::open((tmp / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(in && out);
    const Result<std::int64_t> copied =
        copyFileData(in.get(), out.get(), std::ssize(data), tmp / "in", tmp / "out", c.call);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, std::ssize(data));
    EXPECT_EQ(testing::readFile(tmp / "out"), data);
  }

  // A pseudo-file's size is 0 whatever it holds.
  const Fd version(::open("/proc/version", O_RDONLY));
  const Fd out(::open((tmp / "version").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(version && out);
  const Result<std::int64_t> copied = copyFileData(version.get(), out.get(), 0, "/proc/version", tmp / "version");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_GT(*copied, 0);
  EXPECT_EQ(testing::readFile(tmp / "version"), testing::readFile("/proc/version"));

  // A lasting failure is told by the side that has it, as the plain loop always told it.
  const Fd in(::open((tmp / "in").c_str(), O_RDONLY));
  const Fd readOnly(::open((tmp / "out").c_str(), O_RDONLY));
  const Result<std::int64_t> failed = copyFileData(in.get(), readOnly.get(), std::ssize(data), tmp / "in", tmp / "out");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + tmp / "out" + ": Bad file descriptor");
}

// Hands out `data` in pieces of at most `step` bytes, then fails with `failure` if one is given, and
// counts the calls.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view data, std::size_t step, std::optional<Error> failure = {})
      : rest_(data), step_(step), failure_(std::move(failure)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    ++calls;
    if (rest_.empty() && failure_) return fail(*failure_);
    const std::size_t n = std::min({buffer.size(), rest_.size(), step_});
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_.remove_prefix(n);
    return n;
  }
  int calls = 0;

 private:
  std::string_view rest_;
  std::size_t step_;
  std::optional<Error> failure_;
};

TEST(CopyStream, PassesEveryByteInOrderAndStopsAtTheFirstError) {
  std::string data;
  for (int i = 0; data.size() < 300'000; ++i) data += std::to_string(i) + ",";
  for (const std::size_t step : {std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(step);
    PieceReader in(data, step);
    std::string out;
    const Result<std::int64_t> copied = copyStream(in, [&](std::string_view piece) -> Status {
      out.append(piece);
      return {};
    });
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(out, data);
  }

  PieceReader empty("", 1);
  int writes = 0;
  const auto counted = [&](std::string_view) -> Status {
    ++writes;
    return {};
  };
  EXPECT_EQ(copyStream(empty, counted).value_or(-1), 0);
  EXPECT_EQ(writes, 0);

  PieceReader broken("abc", 2, Error("read source: Input/output error"));
  const Result<std::int64_t> readFailed = copyStream(broken, counted);
  ASSERT_FALSE(readFailed);
  EXPECT_EQ(readFailed.error().message(), "read source: Input/output error");
  EXPECT_EQ(writes, 2);  // what was read before the failure was passed on

  // A failed write ends the copy at once: the source is not read again.
  PieceReader in(data, 1000);
  const Result<std::int64_t> writeFailed =
      copyStream(in, [](std::string_view) -> Status { return failf("write sink: No space left on device"); });
  ASSERT_FALSE(writeFailed);
  EXPECT_EQ(writeFailed.error().message(), "write sink: No space left on device");
  EXPECT_EQ(in.calls, 1);
}

}  // namespace
}  // namespace kolv::utils
