#include "common/tarUtils/untar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/global/interrupt.hpp"
#include "common/tarUtils/destinationTree.hpp"
#include "common/tarUtils/untarInternal.hpp"
#include "common/utils/reader.hpp"
#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::tarutils {
namespace {

namespace rt = testing::rawtar;
using testing::readFile;
using testing::TempDir;

constexpr UntarOptions kWithLinks{
    .MaxEntries = 100000, .MaxBytes = 4294967296, .AllowLinks = true, .PreserveSpecial = false};

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Every path below `root` outside `root/dest`, with its type and size: the check that a refused
// archive left nothing beside the destination.
std::set<std::string> outsideDest(const std::string& root) {
  namespace fs = std::filesystem;
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "dest") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    seen.insert(rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size));
  }
  return seen;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::string linkText(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  EXPECT_GE(n, 0) << path;
  return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

// What GNU tar makes of the tar stream `tar`: its exit status, then each path it left, with its type
// letter as find prints it and a link's text.
std::string gnuTarReading(const std::string& tar) {
  TempDir dir;
  testing::writeFile(dir / "archive.tar", tar);
  std::filesystem::create_directories(dir / "out");
  const testing::RunResult extracted = testing::run(
      {"/bin/tar", "-xf", dir / "archive.tar", "-C", dir / "out"},
      testing::RunOptions{.cwd = dir.path(), .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, .stdinText = {}});
  const testing::RunResult listed = testing::shell(
      dir / "out", R"(find . -mindepth 1 \( -type l -printf '%y %P -> %l\n' \) -o -printf '%y %P\n' | sort)");
  std::string reading = "exit " + std::to_string(extracted.exitCode);
  for (const std::string& line : testing::lines(listed.out)) reading += "; " + line;
  return reading;
}

// Our own walk always, and the kernel's resolution where it has openat2.
std::vector<Resolution> resolutions() {
  TempDir tmp;
  const auto tree = DestinationTree::Open(tmp.path());
  if (tree && tree->resolution() == Resolution::Kernel) return {Resolution::Kernel, Resolution::Walk};
  return {Resolution::Walk};
}

std::string nameOf(Resolution resolution) { return resolution == Resolution::Kernel ? "openat2" : "openat walk"; }

// Makes the extractions in its scope resolve paths one way.
class ResolveBy {
 public:
  explicit ResolveBy(Resolution resolution) { DestinationTree::setResolutionForTesting(resolution); }
  ResolveBy(const ResolveBy&) = delete;
  ResolveBy& operator=(const ResolveBy&) = delete;
  ~ResolveBy() { DestinationTree::setResolutionForTesting(std::nullopt); }
};

class Untar : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string dest() const { return tmp_ / "dest"; }

  Status extractCompressed(std::string_view compressed, UntarOptions options) {
    utils::MemoryReader source(compressed);
    return UntarWithOptions(dest(), source, options);
  }
  Status extract(std::string_view tar, UntarOptions options) { return extractCompressed(rt::gzip(tar), options); }

  TempDir tmp_;

 private:
  mode_t oldMask_ = 0;
};

TEST_F(Untar, RefusesHostileArchives) {
  // An absolute name cannot point into a temporary directory made at run time without breaking the
  // header checksum, so it names a fixed path that must not appear.
  const std::string kAbsoluteProbe = "/tmp/kolv-untar-probe";
  const auto links = kWithLinks;
  const auto defaults = DefaultUntarOptions;
  const auto outsideLink = [](const std::string& root) {
    std::filesystem::create_directories(root + "/outside");
    testing::writeFile(root + "/outside/secret", "s");
    std::filesystem::create_directories(root + "/dest");
    ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/dest/out").c_str()), 0);
  };
  const UntarOptions twoEntries{.MaxEntries = 2, .MaxBytes = 0, .AllowLinks = true, .PreserveSpecial = false};
  const UntarOptions oneEntry{.MaxEntries = 1, .MaxBytes = 0, .AllowLinks = true, .PreserveSpecial = false};
  const UntarOptions tenBytes{.MaxEntries = 0, .MaxBytes = 10, .AllowLinks = false, .PreserveSpecial = false};
  const std::string big = rt::file("f", std::string(5000, 'f')) + rt::end();

  struct Case {
    std::string name;
    std::string archive;  // a tar stream, ended and gzip-compressed by the test unless `compressed`
    UntarOptions options;
    std::string want;  // "{tmp}" stands for the temporary directory holding "dest"
    std::function<void(const std::string&)> setup = {};
    bool compressed = false;
    // Where GNU tar reads the archive otherwise than lexical cleaning would, what it does: why the
    // archive is refused. "exit <status>", then each path it left ("f a", "l l -> text").
    std::string gnuTar = {};
  } cases[] = {
      {"parent", rt::file("../x", "x"), defaults, R"(tar: entry name "../x" escapes the destination)"},
      {"absolute", rt::file(kAbsoluteProbe, "x"), defaults,
       R"(tar: absolute entry name "/tmp/kolv-untar-probe" rejected)"},
      {"only slashes", rt::dir("//"), defaults, R"(tar: absolute entry name "//" rejected)"},
      {"parent that stays inside", rt::file("a/../b", "x"), defaults,
       R"(tar: entry name "a/../b" escapes the destination)"},
      // A backslash is an ordinary byte to GNU tar, where a reader that splits on it puts the file elsewhere.
      {"backslash parent",
       rt::file("a\\..\\..\\x", "x"),
       defaults,
       R"(tar: entry name "a\\..\\..\\x" holds a backslash)",
       {},
       false,
       "exit 0; f a\\..\\..\\x"},
      {"backslash in a name",
       rt::file("a\\b", "x"),
       defaults,
       R"(tar: entry name "a\\b" holds a backslash)",
       {},
       false,
       "exit 0; f a\\b"},
      {"backslash in a directory name",
       rt::dir("d\\e"),
       defaults,
       R"(tar: entry name "d\\e" holds a backslash)",
       {},
       false,
       "exit 0; d d\\e"},
      {"backslash in a symlink target",
       rt::symlink("l", "a\\b"),
       links,
       R"(tar: symlink target "a\\b" holds a backslash)",
       {},
       false,
       "exit 0; l l -> a\\b"},
      // GNU tar makes "a" a directory for a name ending in "/.", then fails to put the file there;
      // cleaning would give a file "a", or replace the content of one already there.
      {"file named a/.",
       rt::file("a/.", "new"),
       defaults,
       R"(tar: non-directory entry "a/." ends in "/.")",
       {},
       false,
       "exit 2; d a"},
      {"file named a/. over a file a",
       rt::file("a", "old") + rt::file("a/.", "new"),
       defaults,
       R"(tar: non-directory entry "a/." ends in "/.")",
       {},
       false,
       "exit 2; f a"},
      {"symlink named l/./",
       rt::symlink("l/./", "t"),
       links,
       R"(tar: non-directory entry "l/./" ends in "/.")",
       {},
       false,
       "exit 2; d l"},
      {"hard link named h/.",
       rt::file("f", "x") + rt::hardlink("h/.", "f"),
       links,
       R"(tar: non-directory entry "h/." ends in "/.")",
       {},
       false,
       "exit 2; d h; f f"},
      // GNU tar hands a hard link's target to link(2) as it is: a trailing "/." or "/" asks for a
      // directory, and the backslash is a byte of the name.
      {"hard link to f/.",
       rt::file("f", "x") + rt::hardlink("h", "f/."),
       links,
       R"(tar: hardlink "h": target "f/." is not a clean path)",
       {},
       false,
       "exit 2; f f"},
      {"hard link to f/",
       rt::file("f", "x") + rt::hardlink("h", "f/"),
       links,
       R"(tar: hardlink "h": target "f/" is not a clean path)",
       {},
       false,
       "exit 2; f f"},
      {"hard link to d\\f",
       rt::dir("d") + rt::file("d/f", "x") + rt::hardlink("h", "d\\f"),
       links,
       R"(tar: hardlink "h": tar: entry name "d\\f" holds a backslash)",
       {},
       false,
       "exit 2; d d; f d/f"},
      {"drive letter", rt::file("C:x", "x"), defaults, R"(tar: entry name "C:x" looks like a volume path)"},
      {"drive letter, backslash", rt::file("z:\\x", "x"), defaults,
       R"(tar: entry name "z:\\x" looks like a volume path)"},
      {"dot slash first", rt::dir("./") + rt::file("f", "x"), defaults,
       R"(tar: entry name "./" resolves to the destination itself)"},
      {"empty name", rt::file("", "x"), defaults, "tar: empty entry name"},
      {"symlink when links are off", rt::symlink("l", "f"), defaults, R"(tar: symlink entry "l" rejected by policy)"},
      {"hard link when links are off", rt::file("f", "x") + rt::hardlink("h", "f"), defaults,
       R"(tar: hardlink entry "h" rejected by policy)"},
      {"absolute symlink", rt::symlink("l", "/etc"), links, R"(tar: absolute symlink target "/etc" rejected)"},
      {"empty symlink target", rt::symlink("l", ""), links, "tar: empty symlink target"},
      {"top-level symlink up", rt::symlink("l", ".."), links, R"(tar: symlink target ".." escapes the destination)"},
      {"symlink below a link to its own directory", rt::symlink("d", ".") + rt::symlink("d/l", ".."), links,
       R"(tar: symlink target ".." escapes the destination)"},
      {"symlink through an extracted link", rt::dir("d") + rt::symlink("d/b", "..") + rt::symlink("d/a", "b/.."), links,
       R"(tar: symlink target "b/.." escapes the destination)"},
      // Each link passes when made; the later one turns the earlier one's way up into a way out.
      {"symlink that a later link sends out",
       rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::symlink("a/b/t", ".."), links,
       R"(tar: symlink target "t/../.." escapes the destination)"},
      {"symlink sent out by a link replacing a directory",
       rt::dir("a/b/t") + rt::symlink("a/b/l", "t/../../..") + rt::symlink("a/b/t", "../.."), links,
       R"(tar: symlink target "t/../../.." escapes the destination)"},
      {"hard-linked symlink sent out later",
       rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::hardlink("a/b/h", "a/b/l") + rt::symlink("a/b/l", ".") +
           rt::symlink("a/b/t", ".."),
       links, R"(tar: symlink target "t/../.." escapes the destination)"},
      {"symlink through a link already there", rt::symlink("a", "b/.."), links,
       R"(tar: symlink target "b/.." escapes the destination)",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/dest");
         ASSERT_EQ(::symlink("..", (root + "/dest/b").c_str()), 0);
       }},
      {"file through a link that leads out", rt::file("out/f", "x"), links,
       R"(tar: "{tmp}/outside" is outside "{tmp}/dest")", outsideLink},
      {"directory through a link that leads out", rt::dir("out/sub"), links,
       R"(tar: "{tmp}/outside" is outside "{tmp}/dest")", outsideLink},
      {"hard link up", rt::hardlink("h", "../x"), links,
       R"(tar: hardlink "h": tar: entry name "../x" escapes the destination)"},
      {"hard link through a link that leads out", rt::hardlink("h", "out/secret"), links,
       R"(tar: hardlink "h": tar: "{tmp}/outside" is outside "{tmp}/dest")", outsideLink},
      {"hard link moving a symlink to where it leads out", rt::symlink("d/s", "../x") + rt::hardlink("h", "d/s"), links,
       R"(tar: hardlink "h": tar: symlink target "../x" escapes the destination)"},
      {"file over an extracted symlink", rt::file("t", "x") + rt::symlink("l", "t") + rt::file("l", "y"), links,
       "open {tmp}/dest/l: Too many levels of symbolic links"},
      {"character device", rt::entry('3', "dev"), links, R"(tar: unsupported entry type '3' for "dev")"},
      {"block device", rt::entry('4', "blk"), links, R"(tar: unsupported entry type '4' for "blk")"},
      {"named pipe", rt::entry('6', "fifo"), links, R"(tar: unsupported entry type '6' for "fifo")"},
      {"pax global header", rt::extension('g', rt::paxRecord("comment", "c")), links,
       R"(tar: unsupported entry type 'g' for "pax_global_header")"},
      {"contiguous file", rt::entry('7', "c"), links, R"(tar: unsupported entry type '7' for "c")"},
      {"control byte type", rt::entry('\x01', "c"), links, R"(tar: unsupported entry type '\x01' for "c")"},
      // The third entry's name would be refused too; the count comes first.
      {"one entry too many", rt::dir("a") + rt::file("b", "") + rt::file("../x", ""), twoEntries,
       "tar: archive exceeds entry limit of 2"},
      {"refused types count", rt::dir("a") + rt::entry('6', "p"), oneEntry, "tar: archive exceeds entry limit of 1"},
      // "a" and "a/b" come into being without entries of their own; a name thousands of levels deep
      // would make thousands of directories.
      {"directories a name implies count", rt::file("a/b/f", "x"), twoEntries, "tar: archive exceeds entry limit of 2"},
      {"directories a directory implies count", rt::dir("a") + rt::dir("a/b/c"), twoEntries,
       "tar: archive exceeds entry limit of 2"},
      {"one byte over the budget", rt::file("a", "123456") + rt::file("b", "12345"), tenBytes,
       "tar: archive exceeds size limit of 10 bytes"},
      // Only the last of a chain of extension headers applies, but each one is read: they share a budget.
      {"extension headers over the budget",
       rt::extension('L', std::string("abcdef") + '\0') + rt::extension('L', std::string("ghijk") + '\0') +
           rt::file("f", ""),
       tenBytes, "tar: archive exceeds size limit of 10 bytes"},
      // The stream ends right after the header: reading any content would report the truncation.
      {"huge declared size", rt::Header('0', "huge").size(077777777777).block(), defaults,
       "tar: archive exceeds size limit of 4294967296 bytes"},
      {"damaged header checksum", rt::Header('0', "f").checksum("0000000\0").block(), defaults,
       "tar: damaged header block: checksum mismatch"},
      {"tar cut inside content", rt::Header('0', "f").size(2000).block() + std::string(700, 'c'), defaults,
       R"(tar: unexpected end of archive in "f")"},
      {"gzip cut",
       rt::gzip(big).substr(0, rt::gzip(big).size() / 2),
       defaults,
       "gzip: unexpected end of stream",
       {},
       true},
      {"not gzip", big, defaults, "gzip: not in gzip format", {}, true},
      {"empty source", "", defaults, "gzip: empty input", {}, true},
      {"zero block then header", rt::file("a", "") + rt::zeroBlocks(1) + rt::file("b", "") + rt::end(), defaults,
       "tar: damaged archive: data after a zero block"},
      {"malformed pax record", rt::extension('x', "5 a=b\n") + rt::file("f", ""), defaults,
       "tar: malformed pax header at byte 0"},
      {"pax data over 1 MiB", rt::Header('x', "x").size(1048577).block(), defaults,
       "tar: pax header of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"sparse file", rt::Header('S', "s").block() + rt::end(), defaults, R"(tar: sparse file "s" is not supported)"},
  };
  for (const auto& c : cases) {
    if (c.gnuTar.empty()) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gnuTarReading(c.archive + rt::end()), c.gnuTar);
  }
  for (const Resolution resolution : resolutions()) {
    SCOPED_TRACE(nameOf(resolution));
    const ResolveBy resolveBy(resolution);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir root;
      if (c.setup) c.setup(root.path());
      const std::set<std::string> before = outsideDest(root.path());
      const std::string compressed = c.compressed ? c.archive : rt::gzip(c.archive + rt::end());
      utils::MemoryReader source(compressed);
      const Status status = UntarWithOptions(root / "dest", source, c.options);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), replaceAll(c.want, "{tmp}", root.path()));
      EXPECT_EQ(outsideDest(root.path()), before) << "something was written beside the destination";
      EXPECT_FALSE(testing::exists(kAbsoluteProbe));
    }
  }
}

TEST_F(Untar, LimitsAreInclusiveAndNonPositiveMeansNone) {
  // Three entries holding 6 + 4 content bytes; the link and the directory count as entries only.
  const std::string tar = rt::file("a", "123456") + rt::dir("d") + rt::symlink("l", "a") + rt::file("d/b", "1234");
  struct Case {
    std::int64_t maxEntries, maxBytes;
    std::string want;  // empty: extracts
  } cases[] = {
      {4, 10, ""},
      {3, 10, "tar: archive exceeds entry limit of 3"},
      {4, 9, "tar: archive exceeds size limit of 9 bytes"},
      {0, 0, ""},
      {-1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxEntries << " entries, " << c.maxBytes << " bytes");
    TempDir root;
    const std::string compressed = rt::gzip(tar + rt::end());
    utils::MemoryReader source(compressed);
    const Status status = UntarWithOptions(
        root / "dest", source,
        {.MaxEntries = c.maxEntries, .MaxBytes = c.maxBytes, .AllowLinks = true, .PreserveSpecial = false});
    if (c.want.empty()) {
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(readFile(root / "dest/d/b"), "1234");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.want);
      // A refused file leaves nothing of itself, and entries before it stay.
      EXPECT_FALSE(testing::exists(root / "dest/d/b"));
      EXPECT_EQ(readFile(root / "dest/a"), "123456");
    }
  }
}

TEST_F(Untar, ExtractsWhatTheRulesAllow) {
  const std::string tar =
      rt::file("a//b/./c", "cleaned") + rt::file("./dot", "dot") + rt::file("trailing/", "") +
      rt::file("1:x", "digit colon") + rt::dir("m0", 0) + rt::file("m0/f", "zero", 0) + rt::file("suid", "s", 04755) +
      rt::symlink("links/up", "../dot") + rt::symlink("links/here", ".") + rt::symlink("links/odd", "C:odd") +
      rt::hardlink("hard", "dot") + rt::file("dup", "first, longer", 0600) + rt::file("dup", "second", 0640) +
      rt::file("to-symlink", "x") + rt::symlink("to-symlink", "dot") + rt::file("to-hardlink", "x") +
      rt::hardlink("to-hardlink", "dot") + rt::dir("empty") + rt::symlink("empty", "dot") + rt::dir("lib64") +
      rt::symlink("lib", "lib64") + rt::file("lib/x", "through a link") + rt::hardlink("hard-dot-slash", "./dot") +
      rt::hardlink("hard-double-slash", "lib64//x") + rt::symlink("links/dot-end", "../dot/.") + rt::end() +
      rt::file("after-the-end", "x");
  // Split inside a block: the second gzip member continues the tar stream mid-header.
  const std::string compressed = rt::gzip(tar.substr(0, 1000)) + rt::gzip(tar.substr(1000));
  for (const Resolution resolution : resolutions()) {
    SCOPED_TRACE(nameOf(resolution));
    const ResolveBy resolveBy(resolution);
    std::filesystem::remove_all(dest());
    const Status status = extractCompressed(compressed, kWithLinks);
    ASSERT_TRUE(status) << status.error().message();

    const std::string d = dest();
    EXPECT_EQ(readFile(d + "/a/b/c"), "cleaned");
    EXPECT_EQ(readFile(d + "/dot"), "dot");
    EXPECT_TRUE(S_ISDIR(modeOf(d + "/trailing")));  // a regular typeflag, but GNU tar makes it a directory
    EXPECT_EQ(readFile(d + "/1:x"), "digit colon");
    EXPECT_EQ(modeOf(d + "/m0"), S_IFDIR | 0755);
    EXPECT_EQ(modeOf(d + "/m0/f"), S_IFREG | 0644);
    EXPECT_EQ(modeOf(d + "/suid"), S_IFREG | 0755);
    EXPECT_EQ(linkText(d + "/links/up"), "../dot");
    EXPECT_EQ(readFile(d + "/links/up"), "dot");
    EXPECT_EQ(linkText(d + "/links/here"), ".");
    EXPECT_EQ(linkText(d + "/links/odd"), "C:odd");
    // Only the text a link is made of is kept as it is.
    EXPECT_EQ(linkText(d + "/links/dot-end"), "../dot/.");
    struct stat hard {
    }, dot{};
    ASSERT_EQ(::stat((d + "/hard").c_str(), &hard), 0);
    ASSERT_EQ(::stat((d + "/dot").c_str(), &dot), 0);
    EXPECT_EQ(hard.st_ino, dot.st_ino);
    // Hard-link targets that link(2) finds where cleaning does.
    struct stat dotSlash {
    }, doubleSlash{}, x{};
    ASSERT_EQ(::stat((d + "/hard-dot-slash").c_str(), &dotSlash), 0);
    ASSERT_EQ(::stat((d + "/hard-double-slash").c_str(), &doubleSlash), 0);
    ASSERT_EQ(::stat((d + "/lib64/x").c_str(), &x), 0);
    EXPECT_EQ(dotSlash.st_ino, dot.st_ino);
    EXPECT_EQ(doubleSlash.st_ino, x.st_ino);
    EXPECT_GT(dot.st_mtime, 1000000000) << "the header's modification time (0) was applied";
    EXPECT_EQ(readFile(d + "/dup"), "second");
    EXPECT_EQ(modeOf(d + "/dup"), S_IFREG | 0640);
    EXPECT_EQ(linkText(d + "/to-symlink"), "dot");
    struct stat replaced {};
    ASSERT_EQ(::lstat((d + "/to-hardlink").c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_ino, dot.st_ino);
    EXPECT_EQ(linkText(d + "/empty"), "dot");
    EXPECT_EQ(readFile(d + "/lib64/x"), "through a link");
    EXPECT_FALSE(testing::exists(d + "/after-the-end"));
  }
}

TEST_F(Untar, SpecialBitsOnlyWhenPreserved) {
  struct Case {
    unsigned mode;
    bool preserve;
    mode_t want;
  } cases[] = {
      {04755, false, 0755}, {04755, true, 04755}, {02711, true, 02711},
      {01644, true, 01644}, {07000, false, 0644}, {07000, true, 07644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.preserve ? " preserved" : " dropped"));
    TempDir root;
    const std::string compressed = rt::gzip(rt::file("f", "x", c.mode) + rt::end());
    utils::MemoryReader source(compressed);
    const Status status =
        UntarWithOptions(root / "dest", source, {.MaxEntries = 0, .MaxBytes = 0, .PreserveSpecial = c.preserve});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(modeOf(root / "dest/f"), S_IFREG | c.want);
  }
}

TEST(UntarPaths, JoinContainAndVolumeRules) {
  struct Join {
    std::string base, name, want;
  } joins[] = {
      {"/base", "a/b", "/base/a/b"},
      {"/base", "a//./b/", "/base/a/b"},
      {"/base", ".//a", "/base/a"},
      {"/", "etc/x", "/etc/x"},
      {"/base", "..hidden/..x", "/base/..hidden/..x"},
      {"/base", "ab/c:d", "/base/ab/c:d"},
      {"/base", "/", R"(tar: absolute entry name "/" rejected)"},
      {"/base", "a/..", R"(tar: entry name "a/.." escapes the destination)"},
      {"/base", ".", R"(tar: entry name "." resolves to the destination itself)"},
      {"/base", "x:\\", R"(tar: entry name "x:\\" looks like a volume path)"},
      {"/base", "a\\b", R"(tar: entry name "a\\b" holds a backslash)"},
      {"/base", "a/b\\", R"(tar: entry name "a/b\\" holds a backslash)"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.name);
    const auto got = secureJoin(c.base, c.name);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }

  struct Contain {
    std::string base, path;
    bool inside;
  } contains[] = {
      {"/base", "/base", true}, {"/base", "/base/x", true}, {"/base", "/basement", false},
      {"/base", "/", false},    {"/", "/anything", true},   {"/base", "/other/base", false},
  };
  for (const auto& c : contains) {
    SCOPED_TRACE(c.path);
    const Status got = containedIn(c.base, c.path);
    EXPECT_EQ(static_cast<bool>(got), c.inside);
    if (!got) {
      EXPECT_EQ(got.error().message(), "tar: \"" + c.path + "\" is outside \"" + c.base + "\"");
    }
  }

  struct Volume {
    std::string name;
    bool want;
  } volumes[] = {{"C:", true}, {"c:/x", true},   {"Z:\\x", true},       {"1:x", false},
                 {"C", false}, {"a/C:x", false}, {"\xc3\xa9:x", false}, {"ab:x", false}};
  for (const auto& c : volumes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasVolumePrefix(c.name), c.want);
  }
}

// What the header alone decides, beside the forms that GNU tar extracts as cleaning does, which pass.
TEST(UntarPaths, HeaderRules) {
  const std::string longText(PATH_MAX, 't');
  struct Case {
    char type;
    std::string name, link;
    std::string want;  // empty: accepted
    bool allowLinks = true;
  } cases[] = {
      {'0', "a/b", "", ""},
      {'0', "a\\b", "", R"(tar: entry name "a\\b" holds a backslash)"},
      {'0', "C:\\b", "", R"(tar: entry name "C:\\b" looks like a volume path)"},
      {'0', "a/.", "", R"(tar: non-directory entry "a/." ends in "/.")"},
      {'0', "a/./.", "", R"(tar: non-directory entry "a/./." ends in "/.")"},
      {'0', "a/.b", "", ""},
      {'0', "./a", "", ""},
      {'5', "d/.", "", ""},
      {'5', "d/./", "", ""},
      {'5', "d\\", "", R"(tar: entry name "d\\" holds a backslash)"},
      // GNU tar drops a name's trailing slashes, and then sees the "/." before them.
      {'2', "l/", "t", ""},
      {'2', "l/./", "t", R"(tar: non-directory entry "l/./" ends in "/.")"},
      {'2', "l/.//", "t", R"(tar: non-directory entry "l/.//" ends in "/.")"},
      {'1', "h/.", "f", R"(tar: non-directory entry "h/." ends in "/.")"},
      {'3', "dev/.", "", R"(tar: non-directory entry "dev/." ends in "/.")"},
      {'3', "dev", "", R"(tar: unsupported entry type '3' for "dev")"},
      {'6', "p", "", R"(tar: unsupported entry type '6' for "p")"},
      // A symbolic link's text is stored as it is.
      {'2', "l", "f/.", ""},
      {'2', "l", "C:odd", ""},
      {'2', "l", "../x", ""},
      {'2', "l", "a\\b", R"(tar: symlink target "a\\b" holds a backslash)"},
      {'2', "l", "", "tar: empty symlink target"},
      {'2', "l", "/etc", R"(tar: absolute symlink target "/etc" rejected)"},
      {'2', "l", longText, "tar: symlink target \"" + longText.substr(0, 200) + "\"... is longer than 4095 bytes"},
      {'2', "l", "t", R"(tar: symlink entry "l" rejected by policy)", false},
      // A hard link's target is looked up as link(2) looks it up.
      {'1', "h", "./f", ""},
      {'1', "h", "d//f", ""},
      {'1', "h", "d/./f", ""},
      {'1', "h/", "f", ""},
      {'1', "h", "f/.", R"(tar: hardlink "h": target "f/." is not a clean path)"},
      {'1', "h", "f/", R"(tar: hardlink "h": target "f/" is not a clean path)"},
      {'1', "h", "f/./", R"(tar: hardlink "h": target "f/./" is not a clean path)"},
      {'1', "h", "d\\f", R"(tar: hardlink "h": tar: entry name "d\\f" holds a backslash)"},
      {'1', "h", "../f", R"(tar: hardlink "h": tar: entry name "../f" escapes the destination)"},
      {'1', "h", "", R"(tar: hardlink "h": tar: empty entry name)"},
      {'1', "h", ".", R"(tar: hardlink "h": tar: entry name "." resolves to the destination itself)"},
      {'1', "h", "f", R"(tar: hardlink entry "h" rejected by policy)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.name << " -> " << c.link.substr(0, 20));
    const Status got = CheckEntry(
        TarEntry{.typeflag = c.type, .name = c.name, .linkname = c.link, .size = 0, .mode = 0644}, c.allowLinks);
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
}

// A refusal about one entry carries its name apart from the message, for whoever reports entry by
// entry; one about the archive as a whole carries none.
TEST_F(Untar, FailuresNameTheEntryTheyAreAbout) {
  const UntarOptions tenBytes{.MaxEntries = 0, .MaxBytes = 10, .AllowLinks = true, .PreserveSpecial = false};
  const UntarOptions twoEntries{.MaxEntries = 2, .MaxBytes = 0, .AllowLinks = true, .PreserveSpecial = false};
  struct Case {
    std::string name, archive;
    UntarOptions options;
    std::string subject;
  } cases[] = {
      {"absolute symlink", rt::dir("a") + rt::symlink("a/l", "/etc"), kWithLinks, "a/l"},
      {"backslash", rt::file("a\\b", "x"), kWithLinks, "a\\b"},
      {"hard link up", rt::file("f", "x") + rt::hardlink("h", "../x"), kWithLinks, "h"},
      {"device", rt::entry('3', "dev"), kWithLinks, "dev"},
      {"file over an extracted symlink", rt::file("t", "x") + rt::symlink("l", "t") + rt::file("l", "y"), kWithLinks,
       "l"},
      // Judged in the finished tree: named where the link lies, for one that only a hard link kept
      // the hard link's name.
      {"symlink that a later link sends out",
       rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::symlink("a/b/t", ".."), kWithLinks, "a/b/l"},
      {"hard-linked symlink sent out later",
       rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::hardlink("a/b/h", "a/b/l") + rt::symlink("a/b/l", ".") +
           rt::symlink("a/b/t", ".."),
       kWithLinks, "a/b/h"},
      {"byte limit", rt::file("a", "123456") + rt::file("b", "12345"), tenBytes, ""},
      {"entry limit", rt::dir("a") + rt::file("b", "") + rt::file("c", ""), twoEntries, ""},
      {"damaged header", rt::Header('0', "f").checksum("0000000\0").block(), kWithLinks, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    const Status status = extract(c.archive + rt::end(), c.options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().subject(), c.subject) << status.error().message();
  }
}

TEST(UntarPaths, BaseIsCreatedAndResolved) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (tmp / "link").c_str()), 0);
  EXPECT_EQ(resolveBase(tmp / "link/new/dest").value(), tmp / "real/new/dest");
  // What the archive names is judged against the resolved base.
  const std::string compressed = rt::gzip(rt::symlink("l", "../../x") + rt::end());
  utils::MemoryReader source(compressed);
  const Status status = UntarWithOptions(tmp / "link/sub", source, kWithLinks);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), R"(tar: symlink target "../../x" escapes the destination)");
  EXPECT_TRUE(testing::exists(tmp / "real/sub"));
}

// Archives written by other tools, compared entry by entry with the tree they were made from.
class UntarForeign : public Untar {
 protected:
  void SetUp() override {
    Untar::SetUp();
    src_ = tmp_ / "src";
    const std::string deep = std::string(60, 'd') + "/" + std::string(70, 'e');
    testing::writeFile(src_ + "/top.txt", "top\n", 0644);
    testing::writeFile(src_ + "/bin/tool", "#!/bin/sh\n", 0755);
    testing::writeFile(src_ + "/" + deep + "/" + std::string(40, 'f') + ".txt", "deep\n", 0600);
    ASSERT_EQ(::symlink("../top.txt", (src_ + "/bin/top").c_str()), 0);
    ASSERT_EQ(::link((src_ + "/top.txt").c_str(), (src_ + "/bin/hard").c_str()), 0);
    // A link target over 100 bytes, which only GNU and pax archives can hold.
    ASSERT_EQ(::symlink(("../" + deep + "/./" + std::string(60, 'g')).c_str(), (src_ + "/bin/far").c_str()), 0);
  }

  // Runs `argv` with a plain environment and fails the test when it fails.
  void runTool(const std::vector<std::string>& argv) {
    const auto result =
        testing::run(argv, {.cwd = src_, .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, .stdinText = {}});
    ASSERT_EQ(result.exitCode, 0) << argv.at(0) << ": " << result.err;
  }

  // Extracts `archive` and compares the result with the source tree.
  void expectSameTree(const std::string& archive) {
    const Status status = UntarFileWithOptions(dest(), archive, kWithLinks);
    ASSERT_TRUE(status) << status.error().message();
    namespace fs = std::filesystem;
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src_)) {
      const std::string rel = entry.path().lexically_relative(src_).string();
      SCOPED_TRACE(rel);
      const std::string got = dest() + "/" + rel;
      EXPECT_EQ(modeOf(got), modeOf(entry.path()));
      if (entry.is_symlink()) {
        EXPECT_EQ(linkText(got), linkText(entry.path()));
      } else if (entry.is_regular_file()) {
        EXPECT_EQ(readFile(got), readFile(entry.path()));
      }
      ++compared;
    }
    EXPECT_GT(compared, 5u);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dest() + "/top.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat((dest() + "/bin/hard").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }

  std::vector<std::string> topNames() const { return {"top.txt", "bin", std::string(60, 'd')}; }

  std::string src_;
};

TEST_F(UntarForeign, GnuTarFormats) {
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    // ustar holds link targets of at most 100 bytes; the others carry longer ones in extensions.
    if (format == "ustar") {
      ASSERT_EQ(::unlink((src_ + "/bin/far").c_str()), 0);
    }
    const std::string archive = tmp_ / (format + ".tar.gz");
    std::vector<std::string> argv = {"/usr/bin/tar", "--format=" + format, "-czf", archive};
    for (const auto& name : topNames()) argv.push_back(name);
    runTool(argv);
    expectSameTree(archive);
    std::filesystem::remove_all(dest());
  }
}

TEST_F(UntarForeign, BsdtarFormats) {
  if (!testing::exists("/usr/bin/bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  for (const std::string format : {"pax", "gnutar", "ustar"}) {
    SCOPED_TRACE(format);
    if (format == "ustar") {
      ASSERT_EQ(::unlink((src_ + "/bin/far").c_str()), 0);
    }
    const std::string archive = tmp_ / (format + ".tar.gz");
    std::vector<std::string> argv = {"/usr/bin/bsdtar", "--format", format, "-czf", archive};
    for (const auto& name : topNames()) argv.push_back(name);
    runTool(argv);
    expectSameTree(archive);
    std::filesystem::remove_all(dest());
  }
}

}  // namespace
}  // namespace kolv::tarutils

namespace kolv::tarutils {
namespace {

// GNU tar pads its stream well past the end marker, so the last member's trailer lies beyond it; a
// damaged checksum there must still be noticed.
TEST_F(Untar, LastMembersTrailerIsCheckedPastTheEndMarker) {
  const std::string tar = rt::file("a", "content") + rt::end() + rt::zeroBlocks(16);
  std::string compressed = rt::gzip(tar);
  ASSERT_TRUE(extractCompressed(compressed, DefaultUntarOptions));

  compressed[compressed.size() - 8] = static_cast<char>(compressed[compressed.size() - 8] ^ 0x01);  // CRC-32
  const Status damaged = extractCompressed(compressed, DefaultUntarOptions);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "gzip: corrupt stream: incorrect data check");
}

}  // namespace
}  // namespace kolv::tarutils

namespace kolv::tarutils {
namespace {

// A regular entry over an earlier name starts a new file: a hard link made to the earlier one keeps
// its content and mode instead of sharing what is written now.
TEST_F(Untar, RegularFileReplacesAnEarlierNameInsteadOfWritingThroughIt) {
  const std::string tar =
      rt::file("a", "old content", 0644) + rt::hardlink("h", "a") + rt::file("a", "new", 0600) + rt::end();
  const Status status = extract(tar, kWithLinks);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(readFile(dest() + "/h"), "old content");
  EXPECT_EQ(modeOf(dest() + "/h"), S_IFREG | 0644);
  EXPECT_EQ(readFile(dest() + "/a"), "new");
  EXPECT_EQ(modeOf(dest() + "/a"), S_IFREG | 0600);
}

// An ordinary user must be able to unpack what a packager's tar lists: a read-only directory before
// its contents. Directories get their modes once nothing more goes into them.
TEST_F(Untar, DirectoryModesComeAtTheEndSoThatTheOwnerCanFillThem) {
  const std::string compressed = rt::gzip(
      rt::dir("ro", 0555) + rt::file("ro/f", "f") + rt::dir("ro/sub", 0500) + rt::file("ro/sub/g", "g") +
      rt::dir("noread", 0311) + rt::file("noread/h", "h") + rt::dir("nosearch", 0600) + rt::file("nosearch/i", "i") +
      rt::dir("open", 0777) + rt::dir("existing", 0555) + rt::file("existing/e", "e") +
      rt::dir("made/with/parents", 0550) + rt::file("implicit/x/y", "y") + rt::end());
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {
      {"ro", 0555},       {"ro/sub", 0500},
      {"noread", 0311},   {"nosearch", 0600},
      {"open", 0755},      // the umask still applies
      {"existing", 0700},  // made before the extraction: left as it was
      {"made", 0550},     {"made/with/parents", 0550},
      {"implicit", 0755}, {"implicit/x", 0755},
  };
  for (const Resolution resolution : resolutions()) {
    SCOPED_TRACE(nameOf(resolution));
    const ResolveBy resolveBy(resolution);
    TempDir root;
    ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "dest/existing").c_str(), 0700), 0);
    const auto report = testing::runUnprivileged(root.path(), [&] {
      utils::MemoryReader source(compressed);
      const Status status = UntarWithOptions(root / "dest", source, kWithLinks);
      return status ? std::string() : status.error().message();
    });
    if (!report) GTEST_SKIP() << "cannot drop root privileges here";
    ASSERT_EQ(*report, "");
    for (const auto& w : wants) {
      SCOPED_TRACE(w.path);
      EXPECT_EQ(modeOf(root / ("dest/" + w.path)), S_IFDIR | w.mode);
    }
    EXPECT_EQ(readFile(root / "dest/ro/sub/g"), "g");
    EXPECT_EQ(readFile(root / "dest/nosearch/i"), "i");
  }
}

// How a message shows an entry name: whole, or its first 200 bytes.
std::string shown(const std::string& name) {
  return name.size() <= 200 ? "\"" + name + "\"" : "\"" + name.substr(0, 200) + "\"...";
}

// Links let short names reach thousands of levels down; each entry there must cost about its depth
// (resolving every ancestor anew took a third of a second per file at 2,000 levels), and nothing may
// be made where its path would pass PATH_MAX.
TEST_F(Untar, DeepTreesCostTheirDepthAndStayWithinPathMax) {
  using std::chrono::steady_clock;
  constexpr std::size_t kStep = 90;
  const std::size_t baseLength = dest().size();
  // The deepest chain whose bottom still holds "f<nn>", and the step at which 2,100 levels pass PATH_MAX.
  const std::size_t fits = (PATH_MAX - 1 - baseLength - 1 - 3) / 2;
  const std::string bottom = "p" + std::to_string((fits + kStep - 1) / kStep);
  const std::string aboveBottom = "p" + std::to_string((fits + kStep - 1) / kStep - 1);
  // Alternating between two directories, so that every entry is resolved anew.
  std::string manyFiles = rt::linkedChain(fits, kStep);
  for (int i = 0; i < 100; ++i) {
    manyFiles +=
        rt::file(bottom + "/f" + std::to_string(i), "x") + rt::file(aboveBottom + "/g" + std::to_string(i), "y");
  }
  constexpr std::size_t kTooDeep = 2100;
  const std::string crossing = rt::linkedChainCrossing(kTooDeep, kStep, baseLength, PATH_MAX);
  std::string longName = "a";
  while (longName.size() < 5000) longName += "/a";
  const std::string longLeaf = bottom + "/" + std::string(255, 'f');

  struct Case {
    std::string name, archive, want;  // want empty: extracts
  } cases[] = {
      {"200 files deep down a chain of links", manyFiles, ""},
      {"a chain of links past PATH_MAX", rt::linkedChain(kTooDeep, kStep),
       "tar: path of entry " + shown(crossing) + " would be longer than 4095 bytes"},
      {"a file name that ends past PATH_MAX",
       rt::linkedChain(fits, kStep) + rt::file("x", "") + rt::paxNamed('0', longLeaf, {}, 0644),
       "tar: path of entry " + shown(longLeaf) + " would be longer than 4095 bytes"},
      {"a name longer than PATH_MAX", rt::paxNamed('5', longName),
       "tar: path of entry " + shown(longName) + " would be longer than 4095 bytes"},
  };
  for (const Resolution resolution : resolutions()) {
    SCOPED_TRACE(nameOf(resolution));
    const ResolveBy resolveBy(resolution);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(dest());
      const auto start = steady_clock::now();
      const Status status = extract(c.archive + rt::end(), kWithLinks);
      EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
      if (c.want.empty()) {
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(readFile(dest() + "/" + bottom + "/f99"), "x");
        EXPECT_EQ(readFile(dest() + "/" + aboveBottom + "/g99"), "y");
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace kolv::tarutils

namespace kolv::tarutils {
namespace {

struct NamedContent {
  std::string name, content;
};

// Eight files of 512 KiB: several MiB once inflated, so the decoding thread runs well ahead of the
// entries being written.
std::vector<NamedContent> largeFiles() {
  std::vector<NamedContent> files;
  std::mt19937 random(11);
  for (int i = 0; i < 8; ++i) {
    std::string content(std::size_t{512} * 1024, '\0');
    for (char& c : content) c = static_cast<char>('a' + random() % 26);
    files.push_back({fmt::format("f{}", i), std::move(content)});
  }
  return files;
}

std::string tarOf(const std::vector<NamedContent>& files) {
  std::string tar;
  for (const auto& f : files) tar += rt::file(f.name, f.content);
  return tar;
}

// Inflating runs on a thread of its own, ahead of the entries: an error it meets must still come
// after every entry before it, with the message it has without the thread.
TEST_F(Untar, DecodeErrorsMidStreamComeAfterTheEntriesBeforeThem) {
  const std::vector<NamedContent> before = largeFiles();
  const std::string head = rt::gzip(tarOf(before));
  std::string damagedHead = head;
  damagedHead[damagedHead.size() - 8] = static_cast<char>(damagedHead[damagedHead.size() - 8] ^ 0x01);  // CRC-32
  const std::string tail = rt::gzip(rt::file("z", "after") + rt::end());
  struct Case {
    std::string name, compressed, want;
    std::size_t whole;  // files written out in full before the error
  } cases[] = {
      // The check fails in the same step that inflates the member's last bytes, which never come out.
      {"first member's check value damaged", damagedHead + tail, "gzip: corrupt stream: incorrect data check",
       before.size() - 1},
      {"garbage where the next member starts", head + "garbage", "gzip: trailing garbage after compressed data",
       before.size()},
      {"next member ends after its header", head + tail.substr(0, 10), "gzip: unexpected end of stream", before.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    const Status status = extractCompressed(c.compressed, DefaultUntarOptions);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want);
    for (std::size_t i = 0; i < c.whole; ++i) {
      EXPECT_TRUE(readFile(dest() + "/" + before[i].name) == before[i].content) << before[i].name;
    }
    EXPECT_FALSE(testing::exists(dest() + "/z"));
  }
}

// Hands out `data` and raises SIGTERM once `after` bytes have gone: the signal lands on the thread
// that reads the package.
class SignallingReader final : public utils::Reader {
 public:
  SignallingReader(std::string_view data, std::size_t after) : memory_(data), left_(after) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    ASSIGN_OR_RETURN(const std::size_t n, memory_.read(buffer.first(std::min(buffer.size(), left_))));
    left_ -= n;
    if (left_ == 0 && !raised_) {
      raised_ = true;
      std::raise(SIGTERM);
      left_ = SIZE_MAX;
    }
    return n;
  }

 private:
  utils::MemoryReader memory_;
  std::size_t left_;
  bool raised_ = false;
};

// The extraction stops with the decoding thread still busy and far from the end: it returns its
// own error, not what the thread meets later, and the thread ends with it.
TEST_F(Untar, StoppingEarlyEndsTheDecodingThread) {
  const std::string files = tarOf(largeFiles());
  const UntarOptions twoEntries{.MaxEntries = 2, .MaxBytes = 0, .AllowLinks = false, .PreserveSpecial = false};
  struct Case {
    std::string name, compressed;
    UntarOptions options;
    std::string want;
  } cases[] = {
      {"first entry refused, garbage far behind", rt::gzip(rt::file("/abs", "x") + files + rt::end()) + "garbage",
       DefaultUntarOptions, R"(tar: absolute entry name "/abs" rejected)"},
      {"entry limit reached on the way", rt::gzip(files + rt::end()), twoEntries,
       "tar: archive exceeds entry limit of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest());
    const Status status = extractCompressed(c.compressed, c.options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.want);
  }

  // A signal recorded on the decoding thread stops the writing one; in a child, as the record of a
  // signal lasts for the rest of the process.
  const std::string compressed = rt::gzip(files + rt::end());
  EXPECT_EXIT(
      {
        const global::TerminationSignals signals;
        SignallingReader source(compressed, compressed.size() / 3);
        const Status status = UntarWithOptions(dest(), source, DefaultUntarOptions);
        const bool ok =
            !status && status.error().isInterrupted() && status.error().message() == "interrupted by SIGTERM";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kolv::tarutils
