// Packing real trees: the exact tar stream for small trees laid out by hand, the order of entries,
// long names, the archive time, links, special files, failures, reproducibility, and GNU tar and
// gzip as independent readers.
#include "common/tarUtils/tar.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "support/fileLimit.hpp"
#include "support/gunzip.hpp"
#include "support/memorySink.hpp"
#include "support/run.hpp"
#include "support/tarLayout.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::tarutils {
namespace {

using testing::endBlocks;
using testing::headerBlock;
using testing::octal;
using testing::padded;
using testing::paxBlock;
using testing::writeFile;

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// Empty on success, so it can follow EXPECT_TRUE to explain a failure.
std::string why(const Status& s) { return s ? std::string() : s.error().message(); }

// create_directories leaves an existing directory in place, and chmod then sets the mode exactly,
// whatever the umask is.
void makeDir(const std::string& path, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// A seeded mt19937 gives the same bytes on every run, so the content, and therefore the archive,
// is repeatable.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Packs `dir` into memory and returns the compressed bytes.
std::string pack(const std::string& dir, const PackOptions& options) {
  // A failure is recorded, but whatever bytes reached the sink are still returned.
  testing::MemorySink sink;
  const Status packed = Tar(dir, {&sink}, options);
  EXPECT_TRUE(packed) << why(packed);
  return sink.bytes;
}

// Entry names in archive order.
std::vector<std::string> names(const std::string& tar) {
  std::vector<std::string> out;
  for (const auto& entry : testing::splitEntries(tar)) out.push_back(testing::entryName(entry));
  return out;
}

// Each test gets its own TempDir with src made at mode 0755 in SetUp.
class TarTest : public ::testing::Test {
 protected:
  void SetUp() override { makeDir(src, 0755); }

  testing::TempDir tmp;
  // The epoch unless a test sets another time.
  PackOptions packOptions;
  std::string src = tmp / "src";
};

// Every header carries the archive time, not the file's own mtime, and directories get a trailing
// slash and typeflag 5. Sizes are octal: 22 is the 18 bytes of the script and 1130 is 600.
TEST_F(TarTest, LaysOutEntriesInByteOrderWithOneTime) {
  packOptions.archiveTime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  makeDir(src + "/bin", 0750);
  writeFile(src + "/bin/tool", "#!/bin/sh\necho hi\n", 0755);
  writeFile(src + "/data.txt", rep('x', 600), 0640);
  writeFile(src + "/empty", "", 0600);
  makeLink("bin/tool", src + "/link");
  // 1700000000 written as 11 octal digits, the width of the ustar mtime field.
  const std::string t = octal(1700000000, 11);
  EXPECT_EQ(testing::gunzip(pack(src, packOptions)),
            headerBlock({.name = "bin/", .mode = "0000750", .mtime = t, .type = "5"}) +
                headerBlock({.name = "bin/tool", .mode = "0000755", .size = "00000000022", .mtime = t}) +
                padded("#!/bin/sh\necho hi\n") +
                headerBlock({.name = "data.txt", .mode = "0000640", .size = "00000001130", .mtime = t}) +
                padded(rep('x', 600)) + headerBlock({.name = "empty", .mode = "0000600", .mtime = t}) +
                headerBlock({.name = "link", .mode = "0000777", .mtime = t, .type = "2", .linkName = "bin/tool"}) +
                endBlocks());
}

// The root gets no entry of its own, so an empty tree gives only the two end blocks.
TEST_F(TarTest, EmptyDirectoryGivesTwoZeroBlocks) { EXPECT_EQ(testing::gunzip(pack(src, packOptions)), endBlocks()); }

// Paths are compared without a directory's slash. "a" is a prefix of "a-b" and "a.txt" and sorts
// before them, and "a/x" comes last because '/' is above both '-' and '.'. "B" leads because
// uppercase bytes are below lowercase ones.
TEST_F(TarTest, SortsByTheBytesOfFullPaths) {
  writeFile(src + "/a/x", "");
  writeFile(src + "/a.txt", "");
  writeFile(src + "/a-b", "");
  writeFile(src + "/B", "");
  EXPECT_EQ(names(testing::gunzip(pack(src, packOptions))),
            (std::vector<std::string>{"B", "a/", "a-b", "a.txt", "a/x"}));
}

TEST_F(TarTest, OrderIsTheByteOrderOfFullPathsAtEveryDepth) {
  // Names that start like a directory's name and go on with a byte below or above '/', at several
  // depths, so that a directory's contents come after some of its younger siblings.
  const std::vector<std::string> files = {
      "a/x/z", "a/x/z-", "a/x-y/f", "a/x.y", "a/x0", "a/x/q/r", "a-b/c",       "a.c",     "a0",
      "a b/c", "a!",     "ab/c/d",  "a~",    "Z/z",  "\xff/g",  "caf\xc3\xa9", "a/x/q.s", "a/x/q-s/t",
  };
  std::vector<std::string> relative;  // every file and every directory above one
  for (const std::string& file : files) {
    writeFile(src + "/" + file, "");
    // Adds each ancestor directory, one for every slash.
    for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
      relative.push_back(file.substr(0, slash));
    }
    relative.push_back(file);
  }
  // std::string compares bytes as unsigned char, so "\xff/g" sorts last; this is the byte order
  // collectPaths has to match.
  std::sort(relative.begin(), relative.end());
  relative.erase(std::unique(relative.begin(), relative.end()), relative.end());

  std::vector<std::string> paths, archived;
  for (const std::string& name : relative) {
    paths.push_back(src + "/" + name);
    // Directories are archived with a trailing slash, as tar lists them.
    archived.push_back(std::filesystem::is_directory(src + "/" + name) ? name + "/" : name);
  }
  const auto listed = collectPaths(src);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, paths);

  // GNU tar reads the names back, the non-ASCII ones from their pax records.
  const std::string archive = tmp / "order.tar.gz";
  writeFile(archive, pack(src, packOptions));
  testing::RunOptions options;
  // LC_ALL=C keeps tar's listing independent of the host's locale.
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  const auto listing = testing::run({"/bin/tar", "--quoting-style=literal", "-tzf", archive}, options);
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_EQ(testing::lines(listing.out), archived);
}

TEST_F(TarTest, TreeDeeperThanTheOpenFileLimit) {
  std::string below;  // 100 levels: more directories than descriptors, names that still fit ustar
  for (int level = 0; level < 100; ++level) below += "d/";
  writeFile(src + "/" + below + "f", "deep\n");
  std::string tar;
  {
    // Only 64 descriptors may be open while 100 nested directories are packed, so the walk cannot
    // keep one open for every level.
    const testing::FileLimit limit(64);
    tar = testing::gunzip(pack(src, packOptions));
  }
  const std::vector<std::string> archived = names(tar);
  // 100 directories plus the file; index 99 is the deepest directory, listed with its trailing
  // slash.
  ASSERT_EQ(archived.size(), 101u);
  EXPECT_EQ(archived[99], below);
  EXPECT_EQ(archived[100], below + "f");
}

// An empty directory may be read but not searched: archiving it must not need to look inside.
TEST_F(TarTest, EmptyDirectoriesWithoutSearchPermission) {
  // Neither 0400 nor 0600 has the search bit, so neither directory can be entered.
  makeDir(src + "/readable", 0400);
  makeDir(src + "/writable", 0600);
  writeFile(src + "/z", "after\n");
  // Runs without root so that permission bits apply, and reports either the error message or the
  // names joined by spaces.
  const auto report = testing::runUnprivileged(tmp.path(), [&] {
    testing::MemorySink sink;
    const Status packed = Tar(src, {&sink}, packOptions);
    if (!packed) return packed.error().message();
    std::string listing;
    for (const std::string& name : names(testing::gunzip(sink.bytes))) listing += name + " ";
    return listing;
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  // The z after the two directories shows that packing went on past both.
  EXPECT_EQ(*report, "readable/ writable/ z ");
}

TEST_F(TarTest, LongNamesAreSplitOrCarriedInPaxRecords) {
  const std::string p60 = rep('p', 60), q89 = rep('q', 89), a200 = rep('a', 200), b99 = rep('b', 99);
  makeDir(src + "/" + p60, 0755);
  writeFile(src + "/" + p60 + "/" + q89, "split\n");
  makeDir(src + "/" + a200, 0755);
  writeFile(src + "/" + a200 + "/" + b99, "pax\n");
  // A record's length counts itself: 3 digits, a space, "path=", 200 a's, a slash and the newline
  // make 211; the file's record is 3+1+5+200+1+99+1 = 310.
  const std::string dirRecord = "211 path=" + a200 + "/\n";
  const std::string fileRecord = "310 path=" + a200 + "/" + b99 + "\n";
  // The a200 entries come first by byte order, and their name fields hold only the first 100
  // bytes, while the pax record carries the full path. p60/q89 fits the ustar split instead, with
  // p60 in the prefix and q89 in the name.
  EXPECT_EQ(testing::gunzip(pack(src, packOptions)),
            paxBlock(rep('a', 100), dirRecord.size()) + padded(dirRecord) +
                headerBlock({.name = rep('a', 100), .mode = "0000755", .type = "5"}) +
                paxBlock(rep('a', 100), fileRecord.size()) + padded(fileRecord) +
                headerBlock({.name = rep('a', 100), .size = "00000000004"}) + padded("pax\n") +
                headerBlock({.name = p60 + "/", .mode = "0000755", .type = "5"}) +
                headerBlock({.name = q89, .size = "00000000006", .prefix = p60}) + padded("split\n") + endBlocks());
}

TEST_F(TarTest, ArchiveTimesOutsideUstarGetPaxRecords) {
  makeDir(src + "/d", 0755);
  writeFile(src + "/d/f", "x");
  // 8589934591 is octal 77777777777, the largest 11-digit value, so it fits ustar. One more, or a
  // negative time, moves into an mtime record while the field stays at zero; 8589934592 gives a
  // record of 2+1+6+10+1 = 20 bytes.
  struct Case {
    std::int64_t seconds;
    std::string record, mtime;
  } cases[] = {
      {8589934591, "", "77777777777"},
      {8589934592, "20 mtime=8589934592\n", "00000000000"},
      {-1, "12 mtime=-1\n", "00000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    packOptions.archiveTime = std::chrono::sys_seconds(std::chrono::seconds(c.seconds));
    // Cases without a record expect no pax block at all.
    const auto pax = [&](const std::string& name) {
      return c.record.empty() ? std::string() : paxBlock(name, c.record.size()) + padded(c.record);
    };
    EXPECT_EQ(testing::gunzip(pack(src, packOptions)),
              pax("d/PaxHeaders.0") + headerBlock({.name = "d/", .mode = "0000755", .mtime = c.mtime, .type = "5"}) +
                  pax("d/PaxHeaders.0/f") + headerBlock({.name = "d/f", .size = "00000000001", .mtime = c.mtime}) +
                  padded("x") + endBlocks());
  }
}

// Links keep their target text as written, whether or not it resolves, and ln, which points at a
// directory, gets no entries below it.
TEST_F(TarTest, SymbolicLinksAreStoredNotFollowed) {
  makeDir(src + "/real", 0755);
  writeFile(src + "/real/x", "x\n");
  makeLink("real", src + "/ln");
  makeLink("nowhere/../x", src + "/dangling");
  EXPECT_EQ(testing::gunzip(pack(src, packOptions)),
            headerBlock({.name = "dangling", .mode = "0000777", .type = "2", .linkName = "nowhere/../x"}) +
                headerBlock({.name = "ln", .mode = "0000777", .type = "2", .linkName = "real"}) +
                headerBlock({.name = "real/", .mode = "0000755", .type = "5"}) +
                headerBlock({.name = "real/x", .size = "00000000002"}) + padded("x\n") + endBlocks());
}

// Each name of the shared inode is stored as a full copy of the content, and neither becomes a
// link entry.
TEST_F(TarTest, HardLinksBecomeFullRegularFiles) {
  writeFile(src + "/a", "shared\n");
  ASSERT_EQ(::link((src + "/a").c_str(), (src + "/b").c_str()), 0);
  EXPECT_EQ(testing::gunzip(pack(src, packOptions)),
            headerBlock({.name = "a", .size = "00000000007"}) + padded("shared\n") +
                headerBlock({.name = "b", .size = "00000000007"}) + padded("shared\n") + endBlocks());
}

// Entries come in byte order: sgid, sticky/, suid.
TEST_F(TarTest, ModeKeepsSetuidSetgidAndStickyBits) {
  writeFile(src + "/suid", "", 04755);
  writeFile(src + "/sgid", "", 02750);
  makeDir(src + "/sticky", 01777);
  const auto entries = testing::splitEntries(testing::gunzip(pack(src, packOptions)));
  struct Want {
    std::string name, mode;
  } want[] = {{"sgid", "0002750"}, {"sticky/", "0001777"}, {"suid", "0004755"}};
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(testing::entryName(entries[i]), want[i].name);
    // The mode field is 8 bytes at offset 100.
    EXPECT_EQ(testing::fieldText(entries[i].header, 100, 8), want[i].mode);
  }
}

// Binds a Unix socket at path and returns bind's result; the zeroed address keeps sun_path
// NUL-terminated even when strncpy cuts the path short.
int makeSocket(const std::string& path) {
  utils::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Each special file sits between a and z, and packing has to stop at it with the message for its
// type.
TEST_F(TarTest, SpecialFilesStopTheArchive) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    std::string message;
  } cases[] = {
      {"named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); },
       "cannot archive m: unsupported file type p---------"},
      {"character device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)); },
       "cannot archive m: unsupported file type Dc---------"},
      {"block device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0644, makedev(7, 0)); },
       "cannot archive m: unsupported file type D---------"},
      {"socket", makeSocket, "tar header for m: sockets cannot be archived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    writeFile(dir / "a", "before");
    writeFile(dir / "z", "after");
    // Making a device can be refused without privilege; only EPERM counts as a reason to skip that
    // case.
    if (c.make(dir / "m") != 0) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      std::cerr << "skipping the " << c.what << ": no permission to make one here\n";
      continue;
    }
    testing::MemorySink sink;
    const Status packed = Tar(dir.path(), {&sink}, packOptions);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.message);
    // The entries before it and the end of the archive are written; nothing after it.
    EXPECT_EQ(names(testing::gunzip(sink.bytes)), std::vector<std::string>{"a"});
  }
}

// Each bad source fails before anything, not even the end blocks, reaches the sink.
TEST_F(TarTest, SourceMustBeAnExistingDirectory) {
  writeFile(tmp / "file", "");
  struct Case {
    std::string source, message;
  } cases[] = {
      {tmp / "missing", "unable to tar files - stat " + tmp / "missing" + ": No such file or directory"},
      {tmp / "file/below", "unable to tar files - stat " + tmp / "file/below" + ": Not a directory"},
      {tmp / "file", "unable to tar files - " + tmp / "file" + " is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    testing::MemorySink sink;
    const Status packed = Tar(c.source, {&sink}, packOptions);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.message);
    EXPECT_EQ(sink.bytes, "");
  }
}

// The size is taken when the file is examined, before its header is written, so a change made at
// the first sink write differs from the declared 5 bytes.
TEST_F(TarTest, FileThatChangesSizeWhileArchivedFails) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string message;
  } cases[] = {
      {"grows", [](const std::string& p) { writeFile(p, "1234567890"); },
       "tar entry f: content longer than the declared 5 bytes"},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 2), 0); },
       "f changed size while being archived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = src + "/f";
    writeFile(path, "12345");
    testing::MemorySink out;
    // The header reaches the sink after the file was examined and before it is read.
    out.onWrite = [&, changed = false](std::string_view) mutable {
      // std::exchange makes sure the file is changed on the first sink write only.
      if (!std::exchange(changed, true)) c.change(path);
    };
    TarWriter writer(out);
    // writeTarEntry is called directly on one path, with the epoch as the archive time, so the
    // TarWriter writes straight into the MemorySink.
    const Status written = writeTarEntry(writer, src, path, std::chrono::sys_seconds{});
    ASSERT_FALSE(written);
    // A file that grew trips the writer's size check, while one that shrank gets its own message.
    EXPECT_EQ(written.error().message(), c.message);
  }
}

TEST_F(TarTest, CollectPathsListsFullPathsWithoutFollowingLinks) {
  writeFile(src + "/d/f", "");
  writeFile(src + "/d/e/g", "");
  makeLink("d", src + "/ld");
  makeLink(src, tmp / "linked");
  // Returns an empty list after recording a failure, so the comparisons that follow still run.
  const auto paths = [](const std::string& root) {
    auto listed = collectPaths(root);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
    return listed.value_or(std::vector<std::string>{});
  };
  // Full paths below the given root in byte order, without the root itself and without anything
  // below the link ld.
  const auto below = [](const std::string& root) {
    return std::vector<std::string>{root + "/d", root + "/d/e", root + "/d/e/g", root + "/d/f", root + "/ld"};
  };
  EXPECT_EQ(paths(src), below(src));
  // A trailing slash on the root adds no extra separator to the listed paths.
  EXPECT_EQ(paths(src + "/"), below(src));
  // A root given through a link is listed; links below it are not followed.
  EXPECT_EQ(paths(tmp / "linked"), below(tmp / "linked"));

  const auto missing = collectPaths(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tmp / "missing" + ": No such file or directory");
}

// The failing sink is second, so the first one receives data before the error, and Tar returns
// that sink's message as it is.
TEST_F(TarTest, SinkFailureIsReturnedUnchanged) {
  writeFile(src + "/random", randomBytes(300'000, 1));
  testing::MemorySink first, failing;
  failing.failAfter(0);
  const Status packed = Tar(src, {&first, &failing}, packOptions);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(), "memory sink full after 0 bytes");
  EXPECT_NE(first.bytes, "") << "sinks before the failing one got the chunk";
}

// Two trees with the same content, built in opposite orders and stamped with different times, have
// to give identical compressed bytes.
TEST_F(TarTest, SameTreeGivesSameBytesWhateverTimesAndCreationOrder) {
  packOptions.archiveTime = std::chrono::sys_seconds(std::chrono::seconds(1234567890));
  struct Item {
    std::string name, content;
    mode_t mode;
  };
  const std::vector<Item> items = {
      {"x", "", 0750 | S_IFDIR},         {"x/y", "", 0755 | S_IFDIR},          {"x/y/f1", "one\n", 0644},
      {"x/f2", "two\n", 0600},           {"g", randomBytes(100'000, 2), 0644}, {"s", "x/y", S_IFLNK},
      {"x/y/h", rep('h', 70'000), 0755},
  };
  // mode holds both the file type and the permissions: S_IFDIR picks makeDir, S_IFLNK picks
  // makeLink with content as the target, and anything else is a file.
  const auto build = [&](const std::string& root, bool reversed, std::int64_t seconds) {
    makeDir(root, 0755);
    std::vector<Item> order = items;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const Item& item : order) {
      const std::string path = root + "/" + item.name;
      if (S_ISDIR(item.mode)) {
        makeDir(path, item.mode & 07777);
      } else if (S_ISLNK(item.mode)) {
        makeLink(item.content, path);
      } else {
        writeFile(path, item.content, item.mode);
      }
    }
    // times[0] sets the access time and times[1] the modification time; AT_SYMLINK_NOFOLLOW stamps
    // the link s itself, not x/y.
    const timespec times[2] = {{seconds, 0}, {seconds + 7, 123}};
    for (const Item& item : items) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + item.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  build(tmp / "one", false, 1000);
  // 2000000000 seconds is far from 1000, so any file time that reached the archive would make the
  // two packs differ.
  build(tmp / "two", true, 2'000'000'000);
  const std::string first = pack(tmp / "one", packOptions);
  EXPECT_EQ(first, pack(tmp / "two", packOptions));
  // x/f2 comes before x/y/ because 'f' sorts below 'y'.
  EXPECT_EQ(names(testing::gunzip(first)),
            (std::vector<std::string>{"g", "s", "x/", "x/f2", "x/y/", "x/y/f1", "x/y/h"}));
}

// Writes a real .tar.gz through FdSink, then checks it with gzip -t, a verbose tar listing and an
// extraction.
TEST_F(TarTest, GzipAndGnuTarReadTheArchive) {
  const std::string a200 = rep('a', 200), b99 = rep('b', 99), p60 = rep('p', 60), q89 = rep('q', 89);
  writeFile(src + "/bin/tool", "#!/bin/sh\n", 04755);
  writeFile(src + "/caf\xc3\xa9.txt", "accent\n");
  writeFile(src + "/" + a200 + "/" + b99, "deep\n");
  writeFile(src + "/" + p60 + "/" + q89, "split\n");
  writeFile(src + "/big", randomBytes(200'000, 3));
  makeLink(rep('t', 150), src + "/far");
  makeLink("bin/tool", src + "/link");
  makeDir(src + "/empty", 0700);
  const std::string archive = tmp / "out.tar.gz";
  {
    auto fd = utils::openFile(archive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    FdSink sink(fd->get(), archive);
    ASSERT_TRUE(Tar(src, {&sink}, packOptions));
  }
  testing::RunOptions options;
  options.cwd = tmp.path();
  // TZ=UTC makes the epoch archive time print as 1970-01-01 00:00.
  options.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LC_ALL", "C"}};

  const auto gzip = testing::run({"/bin/gzip", "-t", archive}, options);
  EXPECT_EQ(gzip.exitCode, 0) << gzip.err;

  const auto listing = testing::run({"/bin/tar", "--quoting-style=literal", "-tvzf", archive}, options);
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  const auto lines = testing::lines(listing.out);
  const std::vector<std::string> want = {
      a200 + "/",         a200 + "/" + b99,  "big",          "bin/",
      "bin/tool",         "caf\xc3\xa9.txt", "empty/",       "far -> " + rep('t', 150),
      "link -> bin/tool", p60 + "/",         p60 + "/" + q89};
  ASSERT_EQ(lines.size(), want.size()) << listing.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].ends_with(" 1970-01-01 00:00 " + want[i]));
    // Owner and group print as 0/0 for every entry.
    EXPECT_NE(lines[i].find(" 0/0 "), std::string::npos);
  }
  // lines[4] is bin/tool, which keeps its setuid bit; lines[6] is empty/ at mode 0700.
  EXPECT_TRUE(lines[4].starts_with("-rwsr-xr-x 0/0 "));
  EXPECT_TRUE(lines[6].starts_with("drwx------ 0/0 "));

  makeDir(tmp / "out", 0755);
  const auto extracted = testing::run({"/bin/tar", "-xzf", archive, "-C", tmp / "out"}, options);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(testing::readFile(tmp / ("out/" + a200 + "/" + b99)), "deep\n");
  EXPECT_EQ(testing::readFile(tmp / ("out/" + p60 + "/" + q89)), "split\n");
  EXPECT_EQ(testing::readFile(tmp / "out/caf\xc3\xa9.txt"), "accent\n");
  EXPECT_EQ(testing::readFile(tmp / "out/big"), testing::readFile(src + "/big"));
  // The 150-byte link target comes back whole, even though it is longer than the 100-byte ustar
  // link field.
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "out/far").string(), rep('t', 150));
}

}  // namespace
}  // namespace kolv::tarutils
