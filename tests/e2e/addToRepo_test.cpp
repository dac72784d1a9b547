// kolv-repo add-to-repo as a repository keeper runs it: what lands in packages/ and in the index,
// what the log says, and that a hostile or broken package changes nothing and leaves nothing behind.
// The sqlite3, sha256sum, stat and tar commands serve as independent readers of the results.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

namespace rt = rawtar;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::MatchesRegex;

const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";
const std::string kOpeningRepository = "[repo] [addToRepo] INFO: Opening repository";
const std::string kOpeningPackage = "[repo] [addToRepo] INFO: Opening package";
const std::string kChecking = "[repo] [addToRepo] INFO: Checking if package is already in repository";
const std::string kCopying = "[repo] [addToRepo] INFO: Copying package to repository";
const std::string kAdding = "[repo] [addToRepo] INFO: Adding package to repository";
const std::string kAddingDependencies = "[repo] [addToRepo] INFO: Adding package dependencies to repository";
const std::string kError = "[repo] [addToRepo] ERROR: ";
const std::vector<std::string> kSuccessLines = {
    kNoConfig,
    kOpeningRepository,
    kOpeningPackage,
    kChecking,
    kCopying,
    kAdding,
    kAddingDependencies,
    "[repo] [addToRepo] INFO: Successfully added package to repository",
    "[repo] [addToRepo] WARNING: repository index changed: re-run sign-repo before publishing",
    "[repo] [addToRepo] INFO: Cleaning up",
};
// The index's timestamps: local time (the sandbox runs in UTC) with an optional fraction and offset.
const std::string kTimestamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?\+00:00)";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every path below `dir` with its type, permission bits, link target and content digest, sorted; two
// equal snapshots mean nothing in the tree changed. `prune` names a top-level entry left out.
std::string snapshot(const std::string& dir, const std::string& prune = "") {
  const std::string skip = prune.empty() ? "" : "-path ./" + prune + " -prune -o ";
  const auto r = shell(dir, "find . " + skip + "-printf '%p|%y|%m|%l\\n' | sort && find . " + skip +
                                "-type f -exec sha256sum {} + | sort");
  return r.out;
}

std::string reEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The index mapper's report of the duplicate check that found nothing, on standard output.
void expectNotFoundReport(const std::string& out, const std::string& name, const std::string& version,
                          const std::string& subversion, const std::string& arch) {
  const std::regex report(
      "\r\n"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} repo/cmd/addToRepo\.cpp:\d+ record not found)"
      "\n"
      R"(\[\d+\.\d{3}ms\] \[rows:0\] SELECT .*\(name = ")" +
      reEscape(name) + R"(" AND version = ")" + reEscape(version) + R"(" AND subversion = ")" + reEscape(subversion) +
      R"(" AND arch = ")" + reEscape(arch) + R"("\).*)" + "\n");
  EXPECT_TRUE(std::regex_match(out, report)) << out;
}

struct Manifest {
  std::string name = "foo", version = "1.0", subversion = "2", arch = "x86_64";
  std::string dependencies = "LibFoo = '>= 1.2'\nzlib = '>=1.3'\n[dependencies.build]\ngcc = '>=12'\n";

  std::string text() const {
    return "[package]\nname = '" + name + "'\nversion = '" + version + "'\nsubversion = '" + subversion +
           "'\narch = '" + arch + "'\ndescription = 'test package'\n[dependencies]\n" + dependencies;
  }
};

// A package as the builder lays it out: the manifest and an install tree.
std::string packageTar(const Manifest& manifest, const std::string& payload = "#!/bin/sh\necho foo\n") {
  return rt::file("KOLVPACKAGE.toml", manifest.text()) + rt::dir("install") + rt::dir("install/usr/bin") +
         rt::file("install/usr/bin/foo", payload, 0755) + rt::end();
}

class AddToRepoTest : public ::testing::Test {
 protected:
  // A fixed file-creation mask, inherited by the programs, makes directory modes exact.
  void SetUp() override { savedMask_ = ::umask(022); }
  void TearDown() override { ::umask(savedMask_); }

  std::string writePackage(const std::string& relative, const std::string& tar) {
    writeFile(box / relative, rt::gzip(tar));
    return box / relative;
  }

  RunResult add(const std::string& repo, const std::string& package) {
    return box.repo({"add-to-repo", repo, package});
  }

  // What is left in the scratch area: the shared "kolv" directory must be empty after every run.
  std::vector<std::string> scratchLeft() {
    return lines(shell(box / "tmp", "find . -mindepth 1 -not -path ./kolv | sort").out);
  }

  std::string tmp() { return box / "tmp"; }

  Sandbox box;

 private:
  mode_t savedMask_ = 0;
};

TEST_F(AddToRepoTest, StoresPackageUnderItsManifestNameAndIndexesIt) {
  // A bare directory: the index and packages/ appear on the first add.
  ASSERT_EQ(::mkdir((box / "repo").c_str(), 0755), 0);
  writeFile(box / "repo/repo.db.sig", "a signature of the old index\n");
  const std::string given = writePackage("incoming/upload.bin", packageTar(Manifest{}));

  const auto r = add("repo", "incoming/upload.bin");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
  expectNotFoundReport(r.out, "foo", "1.0", "2", "x86_64");

  const std::string stored = box / "repo/packages/foo-1.0-2.x86_64.kolv.tar.gz";
  EXPECT_EQ(lines(shell(box / "repo/packages", "ls -A").out), std::vector<std::string>{"foo-1.0-2.x86_64.kolv.tar.gz"});
  EXPECT_FALSE(exists(box / "repo/repo.db.sig"));
  EXPECT_THAT(scratchLeft(), ElementsAre());
  struct stat parent {};
  ASSERT_EQ(::lstat((tmp() + "/kolv").c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode, S_IFDIR | 0700U);
  // The stored file is a fresh archive of the same tree, not the file handed in.
  EXPECT_NE(sha256Of(stored), sha256Of(given));
  EXPECT_EQ(shell(box.root(), "tar -tzf " + quoted(stored)).out,
            "KOLVPACKAGE.toml\ninstall/\ninstall/usr/\ninstall/usr/bin/\ninstall/usr/bin/foo\n");

  const std::string db = box / "repo/repo.db";
  EXPECT_THAT(sql(db, "SELECT id, name, version, subversion, arch, sha256, size, deleted_at IS NULL FROM packages"),
              ElementsAre("1|foo|1.0|2|x86_64|" + sha256Of(stored) + "|" + sizeOf(stored) + "|1"));
  const auto times = sql(db, "SELECT created_at, updated_at FROM packages");
  ASSERT_EQ(times.size(), 1U);
  EXPECT_THAT(times[0], MatchesRegex("(" + kTimestamp + ")\\|(" + kTimestamp + ")"));
  EXPECT_EQ(times[0].substr(0, times[0].find('|')), times[0].substr(times[0].find('|') + 1));
  // Keys are read in lower case; the build-time table is no run-time dependency.
  EXPECT_THAT(sql(db, "SELECT pkg_id, name, version_constraint, deleted_at IS NULL FROM dependencies ORDER BY name"),
              ElementsAre("1|libfoo|>= 1.2|1", "1|zlib|>=1.3|1"));
  EXPECT_THAT(sql(db, "SELECT created_at = updated_at, created_at FROM dependencies"),
              ::testing::Each(MatchesRegex("1\\|" + kTimestamp)));

  // The same package for another architecture is a package of its own; with no signature to remove
  // the warning still comes.
  Manifest arm;
  arm.arch = "aarch64";
  writePackage("incoming/arm.bin", packageTar(arm));
  const auto second = add(box / "repo", box / "incoming/arm.bin");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(logLines(second.err), kSuccessLines);
  const std::string storedArm = box / "repo/packages/foo-1.0-2.aarch64.kolv.tar.gz";
  EXPECT_THAT(sql(db, "SELECT id, arch, sha256, size FROM packages ORDER BY id"),
              ElementsAre("1|x86_64|" + sha256Of(stored) + "|" + sizeOf(stored),
                          "2|aarch64|" + sha256Of(storedArm) + "|" + sizeOf(storedArm)));
  EXPECT_THAT(sql(db, "SELECT pkg_id, name FROM dependencies WHERE pkg_id = 2 ORDER BY name"),
              ElementsAre("2|libfoo", "2|zlib"));
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

// A repository, or its packages/, often lives on another volume behind a link.
TEST_F(AddToRepoTest, RepositoryAndPackagesReachedThroughLinks) {
  ASSERT_EQ(::mkdir((box / "volume").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((box / "volume/repo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((box / "volume/packages").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("volume/repo", (box / "repo").c_str()), 0);
  ASSERT_EQ(::symlink("../packages", (box / "volume/repo/packages").c_str()), 0);
  writePackage("upload.bin", packageTar(Manifest{}));

  const auto r = add("repo", "upload.bin");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
  EXPECT_EQ(lines(shell(box / "volume/packages", "ls -A").out),
            std::vector<std::string>{"foo-1.0-2.x86_64.kolv.tar.gz"});
  EXPECT_THAT(sql(box / "volume/repo/repo.db", "SELECT name FROM packages"), ElementsAre("foo"));
}

TEST_F(AddToRepoTest, StoresWhatTheBuilderMadeByteForByte) {
  ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' hello").exitCode, 0);
  const auto built = box.builder({"build", "hello", "-o", "out"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);

  const auto r = add("repo", "out/hello-2.12-1.x86_64.kolv.tar.gz");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
  // Both sides write the reproducible archive with the same archive time, so the bytes agree.
  const std::string stored = box / "repo/packages/hello-2.12-1.x86_64.kolv.tar.gz";
  EXPECT_EQ(sha256Of(stored), sha256Of(box / "out/hello-2.12-1.x86_64.kolv.tar.gz"));
  const std::string db = box / "repo/repo.db";
  EXPECT_THAT(sql(db, "SELECT name, version, subversion, arch, sha256, size FROM packages"),
              ElementsAre("hello|2.12|1|x86_64|" + sha256Of(stored) + "|" + sizeOf(stored)));
  EXPECT_THAT(sql(db, "SELECT pkg_id, name, version_constraint FROM dependencies ORDER BY name"),
              ElementsAre("1|glibc|>=2.35", "1|zlib|>=1.3"));
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

// Packages written by other tar programs from the tree in src/: names with "./", a long name,
// relative links, a file without permission bits and a setuid program.
class ForeignPackageTest : public AddToRepoTest {
 protected:
  void SetUp() override {
    AddToRepoTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "packing a file without permission bits needs root";
    Manifest manifest;
    manifest.name = "foreign";
    writeFile(box / "src/KOLVPACKAGE.toml", manifest.text());
    writeFile(box / "src/install/usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    ASSERT_EQ(::chmod((box / "src/install/usr/bin/tool").c_str(), 04755), 0);
    ASSERT_EQ(::symlink("tool", (box / "src/install/usr/bin/alias").c_str()), 0);
    ASSERT_EQ(::mkdir((box / "src/install/lib").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../usr/bin/tool", (box / "src/install/lib/tool-link").c_str()), 0);
    writeFile(box / "src/install/etc/zero", "no permission bits\n", 0);
    writeFile(box / ("src/" + kLongFile), "far down\n");
  }

  // Adds the archive to a fresh repository and checks the stored tree as GNU tar unpacks it.
  void expectStoredTree(const std::string& archive, const std::string& repo) {
    ASSERT_EQ(::mkdir((box / repo).c_str(), 0755), 0);
    const auto r = add(repo, archive);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(logLines(r.err), kSuccessLines);
    const std::string stored = box / (repo + "/packages/foreign-1.0-2.x86_64.kolv.tar.gz");
    ASSERT_TRUE(exists(stored));
    const std::string out = box / (repo + "-out");
    ASSERT_EQ(
        shell(box.root(), "mkdir " + quoted(out) + " && tar -xzf " + quoted(stored) + " -C " + quoted(out)).exitCode,
        0);
    const std::string longDir = kLongFile.substr(0, kLongFile.rfind('/'));
    std::vector<std::string> want = {"KOLVPACKAGE.toml|f|644|",
                                     "install|d|755|",
                                     "install/etc|d|755|",
                                     "install/etc/zero|f|644|",
                                     "install/lib|d|755|",
                                     "install/lib/tool-link|l|777|../usr/bin/tool",
                                     "install/share|d|755|",
                                     "install/share/" + std::string(90, 'd') + "|d|755|",
                                     longDir + "|d|755|",
                                     kLongFile + "|f|644|",
                                     "install/usr|d|755|",
                                     "install/usr/bin|d|755|",
                                     "install/usr/bin/alias|l|777|tool",
                                     "install/usr/bin/tool|f|755|"};
    std::sort(want.begin(), want.end());
    EXPECT_THAT(lines(shell(out, "find . -mindepth 1 -printf '%P|%y|%m|%l\\n' | sort").out), ElementsAreArray(want));
    EXPECT_EQ(readFile(out + "/install/usr/bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(readFile(out + "/" + kLongFile), "far down\n");
    EXPECT_EQ(sql(box / (repo + "/repo.db"), "SELECT sha256 FROM packages"), std::vector{sha256Of(stored)});
    EXPECT_THAT(scratchLeft(), ElementsAre());
  }

  // More than 100 bytes in all, no part longer than 100: every format can carry it.
  const std::string kLongFile = "install/share/" + std::string(90, 'd') + "/" + std::string(20, 'e') + "/file.txt";
};

TEST_F(ForeignPackageTest, GnuTarFormats) {
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    const std::string archive = box / (format + ".tar.gz");
    const auto packed =
        shell(box / "src", "tar --format=" + format + " -czf " + quoted(archive) + " ./KOLVPACKAGE.toml install");
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    expectStoredTree(archive, "repo-" + format);
  }
}

// GNU tar stores a backslash as a byte of the name and extracts it so; a reader that splits names
// on it would unpack another tree, so the package is refused.
TEST_F(ForeignPackageTest, NameWithABackslashIsRefused) {
  writeFile(box / "src/install/win\\path.txt", "backslash\n");
  const std::string archive = box / "backslash.tar.gz";
  const auto packed = shell(box / "src", "tar --format=gnu -czf " + quoted(archive) + " ./KOLVPACKAGE.toml install");
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  const auto extracted = shell(box.root(), "mkdir gnu-out && tar -xzf " + quoted(archive) + " -C gnu-out");
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  EXPECT_EQ(readFile(box / "gnu-out/install/win\\path.txt"), "backslash\n");

  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  const std::string before = snapshot(box / "repo");
  const auto r = add("repo", archive);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage,
                                           kError + R"(tar: entry name "install/win\\path.txt" holds a backslash)"));
  EXPECT_EQ(snapshot(box / "repo"), before);
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

TEST_F(ForeignPackageTest, BsdtarFormats) {
  if (!exists("/usr/bin/bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
  for (const std::string format : {"pax", "gnutar", "ustar"}) {
    SCOPED_TRACE(format);
    const std::string archive = box / (format + ".tar.gz");
    const auto packed =
        shell(box / "src", "bsdtar --format " + format + " -czf " + quoted(archive) + " ./KOLVPACKAGE.toml install");
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    expectStoredTree(archive, "repo-" + format);
  }
}

TEST_F(AddToRepoTest, PackageAlreadyInRepositoryChangesNothing) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  writePackage("first.kolv.tar.gz", packageTar(Manifest{}));
  ASSERT_EQ(add("repo", "first.kolv.tar.gz").exitCode, 0);
  ASSERT_EQ(box.repo({"sign-repo", "repo", "k"}).exitCode, 0);
  const std::string before = snapshot(box / "repo");
  ASSERT_NE(before.find("repo.db.sig"), std::string::npos);

  // The very same file, and another file that claims the same identity with other content.
  writePackage("other.kolv.tar.gz", packageTar(Manifest{}, "#!/bin/sh\necho changed\n"));
  for (const std::string package : {"first.kolv.tar.gz", "other.kolv.tar.gz"}) {
    SCOPED_TRACE(package);
    const auto r = add("repo", package);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kChecking,
                                             kError + "Package already in repository"));
    EXPECT_EQ(snapshot(box / "repo"), before);
    EXPECT_THAT(scratchLeft(), ElementsAre());
  }
}

TEST_F(AddToRepoTest, DuplicateCheckThatFailsStopsTheAdd) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  // A row of the same identity whose time cannot be read: the check cannot tell, so nothing is added.
  ASSERT_THAT(sql(box / "repo/repo.db",
                  "INSERT INTO packages(created_at, updated_at, name, version, subversion, arch) "
                  "VALUES ('garbage', 'garbage', 'foo', '1.0', '2', 'x86_64')"),
              ElementsAre());
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::string before = snapshot(box / "repo");

  const auto r = add("repo", "p.kolv.tar.gz");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kChecking,
                                           kError + R"(parsing timestamp "garbage": invalid format)"));
  EXPECT_THAT(r.out, ::testing::HasSubstr(R"(parsing timestamp "garbage": invalid format)"));
  EXPECT_EQ(snapshot(box / "repo"), before);
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

TEST_F(AddToRepoTest, RefusedPackagesChangeNothing) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  writeFile(box / "repo/repo.db.sig", "signature of the current index\n");
  const std::string scratch = reEscape(tmp()) + "/kolv/[A-Za-z]{10}";
  const std::string manifest = rt::file("KOLVPACKAGE.toml", Manifest{}.text());
  const std::string absoluteProbe = box / "absolute-probe";
  // Twenty levels, deeper than any scratch directory here. From there "t" followed by 21 ".." stays
  // inside as text, and "t" -> 20 ".." is the scratch directory itself.
  std::string deepDirs = "n", upToBase = "..", upToRoot = "t/..";
  for (int i = 1; i < 20; ++i) {
    deepDirs += "/n";
    upToBase += "/..";
    upToRoot += "/..";
  }
  upToRoot += "/..";
  const std::string bigHeader = rt::Header('0', "huge").size(4294967297).block();

  auto unended = [](const std::string& entries) { return rt::gzip(entries); };
  auto ended = [](const std::string& entries) { return rt::gzip(entries + rt::end()); };
  auto manifestWith = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return rt::file("KOLVPACKAGE.toml", text);
  };
  const std::string large = ended(manifest + rt::file("f", std::string(5000, 'f')));
  // Links reach 2,100 levels down with short names; the scratch directory's path is
  // $TMPDIR/kolv/<10 letters>.
  const std::string crossing = rt::linkedChainCrossing(2100, 90, tmp().size() + 16, PATH_MAX);
  std::string longName = "install";
  while (longName.size() < 5000) longName += "/a";
  // 64 MiB of zeros compress to about 64 KiB; 70 more names of them make 4.4 GiB once re-packed.
  const std::string zeros(std::size_t{64} << 20, '\0');
  std::string hardLinked = manifest + rt::dir("install") + rt::file("install/zeros", zeros);
  for (int i = 0; i < 70; ++i) hardLinked += rt::hardlink("install/h" + std::to_string(i), "install/zeros");
  // The manifest is met before the directory is entered; then 64 names reach the limit, one passes it.
  const std::int64_t counted = static_cast<std::int64_t>(Manifest{}.text().size()) + (std::int64_t{64} << 26);
  // Nested far past what the parser's recursion survives; each package is a few hundred bytes.
  const std::string deepKey = "a" + repeated(".a", 49999);
  auto deepManifest = [&](const std::string& toml) {
    return ended(rt::file("KOLVPACKAGE.toml", Manifest{}.text() + toml) + rt::dir("install"));
  };
  const Matcher<std::string> tooDeep =
      MatchesRegex(reEscape(kError) + scratch + "/KOLVPACKAGE\\.toml: TOML nesting deeper than 128 levels");
  // 39 links, each text a walk of 1,560 names ending in the next link: judging each link means
  // walking the rest of the chain, 1.2 million lookups for the chain and 60,000 for each link to
  // its head, all of it once more at the end. Unbounded, this took about a minute here.
  std::string linkWalks = manifest + rt::dir("d"), walk;
  for (int i = 0; i < 780; ++i) walk += "d/../";
  for (int k = 38; k >= 0; --k) {
    linkWalks += rt::paxNamed('2', fmt::format("l{}", k), walk + (k == 38 ? "d" : fmt::format("l{}", k + 1)));
  }
  for (int i = 0; i < 40; ++i) linkWalks += rt::symlink(fmt::format("m{}", i), "l0");

  struct Case {
    std::string name;
    std::string package;  // the whole file as handed in
    Matcher<std::string> error;
    bool pastUnpacking = false;  // refused from the manifest, after the duplicate check
  } cases[] = {
      {"parent", ended(manifest + rt::file("../x", "x")), kError + R"(tar: entry name "../x" escapes the destination)"},
      {"absolute", ended(manifest + rt::file(absoluteProbe, "x")),
       kError + "tar: absolute entry name \"" + absoluteProbe + "\" rejected"},
      {"parent that stays inside", ended(manifest + rt::file("a/../b", "x")),
       kError + R"(tar: entry name "a/../b" escapes the destination)"},
      {"drive letter", ended(manifest + rt::file("C:x", "x")),
       kError + R"(tar: entry name "C:x" looks like a volume path)"},
      {"backslash in a name", ended(manifest + rt::dir("install") + rt::file("install\\x", "x")),
       kError + R"(tar: entry name "install\\x" holds a backslash)"},
      {"backslash in a symlink target", ended(manifest + rt::symlink("l", "install\\x")),
       kError + R"(tar: symlink target "install\\x" holds a backslash)"},
      // Cleaned to "KOLVPACKAGE.toml", the name would replace the manifest that GNU tar lists.
      {"file named with a final /.", ended(manifest + rt::file("KOLVPACKAGE.toml/.", Manifest{.name = "other"}.text())),
       kError + R"(tar: non-directory entry "KOLVPACKAGE.toml/." ends in "/.")"},
      {"hard link to a file named with a final /.", ended(manifest + rt::hardlink("h", "KOLVPACKAGE.toml/.")),
       kError + R"(tar: hardlink "h": target "KOLVPACKAGE.toml/." is not a clean path)"},
      {"dot slash first", ended(rt::dir("./") + manifest),
       kError + R"(tar: entry name "./" resolves to the destination itself)"},
      {"empty name", ended(manifest + rt::file("", "x")), kError + "tar: empty entry name"},
      {"absolute symlink", ended(manifest + rt::symlink("etc", "/etc") + rt::file("etc/probe", "x")),
       kError + R"(tar: absolute symlink target "/etc" rejected)"},
      {"top-level symlink up", ended(manifest + rt::symlink("up", "..") + rt::file("up/x", "x")),
       kError + R"(tar: symlink target ".." escapes the destination)"},
      {"symlink below a link to its own directory",
       ended(manifest + rt::symlink("d", ".") + rt::symlink("d/l", "..") + rt::file("d/l/x", "x")),
       kError + R"(tar: symlink target ".." escapes the destination)"},
      {"symlink that resolves out through an earlier link",
       ended(manifest + rt::symlink("sub/b", "..") + rt::symlink("sub/a", "b/..") + rt::file("sub/a/x", "x")),
       kError + R"(tar: symlink target "b/.." escapes the destination)"},
      // Every link passes when made; the last turns the first into a way to the root, through which
      // the manifest would be read from outside.
      {"manifest through a link that a later link sends out",
       ended(rt::dir(deepDirs) + rt::symlink(deepDirs + "/l", upToRoot) +
             rt::symlink("KOLVPACKAGE.toml", deepDirs + "/l" + box / "outside/KOLVPACKAGE.toml") +
             rt::symlink(deepDirs + "/t", upToBase)),
       kError + "tar: symlink target \"" + upToRoot + "\" escapes the destination"},
      {"hard link up", ended(manifest + rt::hardlink("h", "../x")),
       kError + R"(tar: hardlink "h": tar: entry name "../x" escapes the destination)"},
      {"hard link through a directory link that leads out",
       ended(manifest + rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::symlink("a/b/t", "..") +
             rt::hardlink("h", "a/b/l/x")),
       MatchesRegex(reEscape(kError) + "tar: hardlink \"h\": tar: \"" + reEscape(tmp()) + "/kolv\" is outside \"" +
                    scratch + "\"")},
      {"file through a directory link that leads out",
       ended(manifest + rt::dir("a/b") + rt::symlink("a/b/l", "t/../..") + rt::symlink("a/b/t", "..") +
             rt::file("a/b/l/x", "x")),
       MatchesRegex(reEscape(kError) + "tar: \"" + reEscape(tmp()) + "/kolv\" is outside \"" + scratch + "\"")},
      {"character device", ended(manifest + rt::entry('3', "dev")),
       kError + R"(tar: unsupported entry type '3' for "dev")"},
      {"block device", ended(manifest + rt::entry('4', "blk")),
       kError + R"(tar: unsupported entry type '4' for "blk")"},
      {"named pipe", ended(manifest + rt::entry('6', "fifo")),
       kError + R"(tar: unsupported entry type '6' for "fifo")"},
      {"pax global header", ended(manifest + rt::extension('g', rt::paxRecord("comment", "c"))),
       kError + R"(tar: unsupported entry type 'g' for "pax_global_header")"},
      // The stream ends right after the header: reading any content would report the truncation.
      {"file larger than the byte budget", unended(manifest + bigHeader),
       kError + "tar: archive exceeds size limit of 4294967296 bytes"},
      {"damaged header checksum", ended(manifest + rt::Header('0', "f").checksum("0000000\0").block()),
       kError + "tar: damaged header block: checksum mismatch"},
      {"tar cut inside content", unended(manifest + rt::Header('0', "f").size(2000).block() + std::string(700, 'c')),
       kError + R"(tar: unexpected end of archive in "f")"},
      {"gzip cut", large.substr(0, large.size() / 2), kError + "gzip: unexpected end of stream"},
      {"not gzip", manifest + rt::end(), kError + "gzip: not in gzip format"},
      {"manifest with a deep dotted key", deepManifest(deepKey + " = 1\n"), tooDeep},
      {"manifest with a deep table header", deepManifest("[" + deepKey + "]\n"), tooDeep},
      {"manifest with deep inline tables",
       deepManifest("x = " + repeated("{a=", 50000) + "1" + repeated("}", 50000) + "\n"), tooDeep},
      {"manifest with deep arrays", deepManifest("x = " + repeated("[", 50000) + repeated("]", 50000) + "\n"), tooDeep},
      {"no manifest", ended(rt::dir("install") + rt::file("install/f", "x")),
       MatchesRegex(reEscape(kError) + "stat " + scratch + "/KOLVPACKAGE\\.toml: No such file or directory")},
      {"name with a slash", ended(rt::file("KOLVPACKAGE.toml", Manifest{.name = "a/b"}.text())),
       kError + R"(manifest value package.name = "a/b" must not contain "/" or NUL)", true},
      {"version with NUL", ended(manifestWith(Manifest{}.text(), "version = '1.0'", R"(version = "1\u0000x")")),
       kError + R"(manifest value package.version = "1\x00x" must not contain "/" or NUL)", true},
      {"no name", ended(rt::file("KOLVPACKAGE.toml", Manifest{.name = ""}.text())),
       kError + "manifest value package.name is empty: a package needs a name", true},
      {"version with a control character",
       ended(manifestWith(Manifest{}.text(), "version = '1.0'", R"(version = "1\u001b")")),
       kError + R"(manifest value package.version = "1\x1b" must not contain a control character)", true},
      {"dependency that is a number",
       ended(rt::file("KOLVPACKAGE.toml", Manifest{.dependencies = "zlib = 3\n"}.text())),
       kError + R"(dependency "zlib" must have a version constraint as text)", true},
      {"links down past PATH_MAX", ended(manifest + rt::linkedChain(2100, 90) + rt::file("p24/f", "x")),
       kError + "tar: path of entry \"" + crossing + "\" would be longer than 4095 bytes"},
      {"name longer than PATH_MAX", ended(manifest + rt::paxNamed('5', longName)),
       kError + "tar: path of entry \"" + longName.substr(0, 200) + "\"... would be longer than 4095 bytes"},
      {"links that take long walks", ended(linkWalks),
       kError + "tar: judging symlink targets takes more than 1048576 lookups"},
      {"hard links past the byte limit once re-packed", ended(hardLinked),
       kError + "package content as stored would be at least " + std::to_string(counted) +
           " bytes, more than the limit of 4294967296",
       true},
      {"dependency that is a table",
       ended(rt::file("KOLVPACKAGE.toml", Manifest{.dependencies = "[dependencies.extra]\na = '1'\n"}.text())),
       kError + R"(dependency "extra" must have a version constraint as text)", true},
      // Keys are read without regard to case: only one of the two would be indexed.
      {"dependencies that differ only in case",
       ended(rt::file("KOLVPACKAGE.toml", Manifest{.dependencies = "zlib = '>=1.3'\nZlib = '<1.0'\n"}.text())),
       kError + "manifest keys dependencies.Zlib and dependencies.zlib differ only in case", true},
      {"tables that differ only in case",
       ended(manifestWith(Manifest{}.text(), "[dependencies]", "[Package]\nlicense = 'MIT'\n[dependencies]")),
       kError + "manifest keys Package and package differ only in case", true},
  };
  writeFile(box / "outside/KOLVPACKAGE.toml", Manifest{.name = "outside"}.text());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(box / "package.bin", c.package);
    const std::string sandboxBefore = snapshot(box.root(), "tmp");
    const auto start = std::chrono::steady_clock::now();
    const auto r = add("repo", "package.bin");
    // Generous for a loaded machine; resolving every ancestor of every entry anew took many minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 1);
    const auto logged = logLines(r.err);
    if (c.pastUnpacking) {
      EXPECT_THAT(logged, ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kChecking, kCopying, c.error));
    } else {
      EXPECT_THAT(logged, ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, c.error));
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(snapshot(box.root(), "tmp"), sandboxBefore) << "the repository or something beside it changed";
    EXPECT_THAT(scratchLeft(), ElementsAre());
    EXPECT_FALSE(exists(absoluteProbe));
  }
  EXPECT_THAT(sql(box / "repo/repo.db", "SELECT count(*) FROM packages UNION ALL SELECT count(*) FROM dependencies"),
              ElementsAre("0", "0"));
}

// Unpacking 100000 entries takes seconds, so only the refusal of one more is run here; that exactly
// the limit passes is shown with small limits in the extractor's unit tests.
TEST_F(AddToRepoTest, OneEntryOverTheLimitIsRefused) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  const std::string before = snapshot(box / "repo");
  // The manifest and 100000 directory entries, all of one name: the count alone decides.
  std::string tar = rt::file("KOLVPACKAGE.toml", Manifest{}.text());
  const std::string block = rt::dir("d");
  tar.reserve(tar.size() + 100000 * block.size() + 2 * rt::kBlock);
  for (int i = 0; i < 100000; ++i) tar += block;
  writePackage("many.kolv.tar.gz", tar + rt::end());

  const auto r = add("repo", "many.kolv.tar.gz");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage,
                                           kError + "tar: archive exceeds entry limit of 100000"));
  EXPECT_EQ(snapshot(box / "repo"), before);
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

TEST_F(AddToRepoTest, PackageThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  const std::string pipe = box / "pipe.kolv.tar.gz";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string before = snapshot(box / "repo");
  struct Case {
    std::string path, error;
  } cases[] = {
      {pipe, pipe + ": not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero: not a regular file (character device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Opening a pipe without a writer used to wait forever: a stuck run ends with timeout's 124.
    const auto r = box.run("/usr/bin/timeout", {"20", repoProgram(), "add-to-repo", "repo", c.path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kError + c.error));
    EXPECT_EQ(snapshot(box / "repo"), before);
    EXPECT_THAT(scratchLeft(), ElementsAre());
  }
}

TEST_F(AddToRepoTest, MissingRepositoryDirectoryFailsRightAfterOpening) {
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const auto r = add("nowhere/repo", "p.kolv.tar.gz");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, kOpeningRepository, kError + "unable to open database file"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("failed to initialize database, got error unable to open database file"));
  EXPECT_FALSE(exists(box / "nowhere"));
  EXPECT_FALSE(exists(tmp() + "/kolv"));
}

// A refused KOLV_JOBS stops the add before the repository or the package is opened: an index stays
// as it was, a bare directory gets none, and no scratch directory is made. In range, the add goes on.
TEST_F(AddToRepoTest, BadKolvJobsIsRefusedBeforeTheRepositoryIsTouched) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  ASSERT_EQ(::mkdir((box / "bare").c_str(), 0755), 0);
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::string before = snapshot(box / "repo");
  for (const std::string jobs : {"0", "65", "abc"}) {
    box.env()["KOLV_JOBS"] = jobs;
    for (const std::string repo : {"repo", "bare"}) {
      SCOPED_TRACE(jobs + " " + repo);
      const auto r = add(repo, "p.kolv.tar.gz");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(logLines(r.err),
                  ElementsAre(kNoConfig, kError + "KOLV_JOBS: want a whole number from 1 to 64, got \"" + jobs + "\""));
    }
    EXPECT_EQ(snapshot(box / "repo"), before);
    EXPECT_THAT(lines(shell(box / "bare", "ls -A").out), ElementsAre());
    EXPECT_FALSE(exists(tmp() + "/kolv"));
  }

  box.env()["KOLV_JOBS"] = "1";
  const auto r = add("repo", "p.kolv.tar.gz");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
}

// Whatever holds the name $TMPDIR/kolv, if it is not a directory of the running user's own, is passed
// over for the user's own kolv-<uid>: the add goes on, says why, and leaves the other thing as it was.
TEST_F(AddToRepoTest, ScratchParentNotThisUsersDirectoryIsPassedOver) {
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::string uid = std::to_string(::geteuid());
  const std::string parent = tmp() + "/kolv";
  const std::string own = tmp() + "/kolv-" + uid;
  ASSERT_EQ(::mkdir((box / "elsewhere").c_str(), 0777), 0);

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string reason;
    bool needsRoot = false;
  } cases[] = {
      {"link to a directory", [&] { ASSERT_EQ(::symlink((box / "elsewhere").c_str(), parent.c_str()), 0); },
       "temporary directory " + parent + " is a symbolic link"},
      {"dangling link", [&] { ASSERT_EQ(::symlink((box / "gone").c_str(), parent.c_str()), 0); },
       "temporary directory " + parent + " is a symbolic link"},
      {"plain file", [&] { writeFile(parent, ""); }, "temporary directory " + parent + " is not a directory"},
      {"another user's directory",
       [&] {
         ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
         ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
       },
       "temporary directory " + parent + " is owned by uid 65534, not by the running user (uid 0)", true},
  };
  const std::string elsewhereBefore = snapshot(box / "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a directory away
    ASSERT_EQ(shell(box.root(), "rm -rf repo tmp && mkdir tmp").exitCode, 0);
    ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
    c.setup();
    const std::string parentBefore = snapshot(tmp(), "kolv-" + uid);
    const auto r = add("repo", "p.kolv.tar.gz");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> want = kSuccessLines;
    want.insert(want.begin() + 3, "[repo] [utils.ScratchDir] WARNING: " + c.reason + "; using " + own + " instead");
    EXPECT_EQ(logLines(r.err), want);
    EXPECT_THAT(sql(box / "repo/repo.db", "SELECT name FROM packages"), ElementsAre("foo"));
    EXPECT_EQ(snapshot(tmp(), "kolv-" + uid), parentBefore) << "something was made in what was passed over";
    EXPECT_EQ(snapshot(box / "elsewhere"), elsewhereBefore);
    EXPECT_FALSE(exists(box / "gone"));
    EXPECT_EQ(shell(own, "stat -c %a . && ls -A").out, "700\n");
  }
}

// Two keepers on one machine: a run as root made $TMPDIR/kolv (0700, root's), and an ordinary user's
// add to a repository of its own still goes in, below a parent of that user's own, and never touches
// root's.
TEST_F(AddToRepoTest, SecondUserAddsBesideTheFirstUsersScratchParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be the first user";
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  // A shared temporary directory, as /tmp is, outside the tree the unprivileged run is given.
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  box.env()["TMPDIR"] = shared.path();
  ASSERT_EQ(box.repo({"create-repo", "rootRepo"}).exitCode, 0);
  const auto first = add("rootRepo", "p.kolv.tar.gz");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(logLines(first.err), kSuccessLines);
  // Something of root's inside, which the other user must neither see nor sweep.
  ASSERT_EQ(::mkdir((shared / "kolv/leftOverDir").c_str(), 0700), 0);

  const auto report = runUnprivileged(box.root(), [&] {
    const auto created = box.repo({"create-repo", "userRepo"});
    if (created.exitCode != 0) return "create-repo: " + created.err;
    const auto r = add("userRepo", "p.kolv.tar.gz");
    return std::to_string(r.exitCode) + "\n" + r.err;
  });
  if (!report) GTEST_SKIP() << "cannot switch to an unprivileged user";
  ASSERT_EQ(report->substr(0, 2), "0\n") << *report;
  std::vector<std::string> want = kSuccessLines;
  want.insert(want.begin() + 3, "[repo] [utils.ScratchDir] WARNING: temporary directory " + (shared / "kolv") +
                                    " is owned by uid 0, not by the running user (uid 65534); using " +
                                    (shared / "kolv-65534") + " instead");
  EXPECT_EQ(logLines(report->substr(2)), want);
  EXPECT_EQ(lines(shell(box / "userRepo/packages", "ls -A").out),
            std::vector<std::string>{"foo-1.0-2.x86_64.kolv.tar.gz"});
  EXPECT_THAT(sql(box / "userRepo/repo.db", "SELECT name FROM packages"), ElementsAre("foo"));
  EXPECT_EQ(shell(shared.path(), "stat -c '%n %u %a' kolv kolv-65534; ls -A kolv kolv-65534").out,
            "kolv 0 700\nkolv-65534 65534 700\nkolv:\nleftOverDir\n\nkolv-65534:\n");
}

TEST_F(AddToRepoTest, FailedSignatureRemovalRollsBackTheAdd) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  writeFile(box / "repo/repo.db.sig/kept", "not removable as a file\n");
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::string before = snapshot(box / "repo");

  const auto r = add("repo", "p.kolv.tar.gz");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err),
              ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kChecking, kCopying, kAdding,
                          kAddingDependencies, kError + "remove " + (box / "repo/repo.db.sig") + ": Is a directory"));
  EXPECT_EQ(snapshot(box / "repo"), before);
  EXPECT_THAT(sql(box / "repo/repo.db", "SELECT count(*) FROM packages UNION ALL SELECT count(*) FROM dependencies"),
              ElementsAre("0", "0"));
  EXPECT_THAT(scratchLeft(), ElementsAre());

  // Once the obstacle is gone the same package goes in.
  ASSERT_EQ(shell(box / "repo", "rm -r repo.db.sig").exitCode, 0);
  const auto again = add("repo", "p.kolv.tar.gz");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(sql(box / "repo/repo.db", "SELECT count(*) FROM dependencies"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace kolv::testing

namespace kolv::testing {
namespace {

// Two identities can spell one file name; the second package must not take the first one's file.
TEST_F(AddToRepoTest, FileNameOfAnotherPackageIsNotReplaced) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  Manifest first;
  first.name = "a-b", first.version = "1";
  Manifest second;
  second.name = "a", second.version = "b-1";
  writePackage("first.kolv.tar.gz", packageTar(first));
  writePackage("second.kolv.tar.gz", packageTar(second, "#!/bin/sh\necho second\n"));
  ASSERT_EQ(add("repo", "first.kolv.tar.gz").exitCode, 0);
  const std::string stored = box / "repo/packages/a-b-1-2.x86_64.kolv.tar.gz";
  const std::string before = snapshot(box / "repo");

  const auto r = add("repo", "second.kolv.tar.gz");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(logLines(r.err).back(), kError + "package file " + stored + " already exists in the repository");
  EXPECT_EQ(snapshot(box / "repo"), before);
  EXPECT_EQ(sql(box / "repo/repo.db", "select name, sha256 from packages;"),
            std::vector<std::string>{"a-b|" + sha256Of(stored)});
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

}  // namespace
}  // namespace kolv::testing

namespace kolv::testing {
namespace {

// Links make a short name lead thousands of levels down. Every entry there costs about its depth, so a
// package of many files deep down goes in quickly (each cost a third of a second when every ancestor
// was resolved anew), and its tree, within PATH_MAX, is re-packed whole.
TEST_F(AddToRepoTest, ManyFilesDeepDownAChainOfLinks) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  // As deep as the scratch directory allows for "/fNNN" at the bottom.
  const std::size_t levels = (PATH_MAX - 1 - (tmp().size() + 16) - 5) / 2;
  const std::size_t steps = (levels + 89) / 90;
  const std::string bottom = "p" + std::to_string(steps);
  const std::string above = "p" + std::to_string(steps - 1);
  std::string tar = rt::file("KOLVPACKAGE.toml", Manifest{}.text()) + rt::linkedChain(levels, 90);
  // Alternating between two directories, so that no entry can reuse the one before.
  for (int i = 0; i < 500; ++i) {
    tar += rt::file(bottom + "/f" + std::to_string(i), "x") + rt::file(above + "/g" + std::to_string(i), "y");
  }
  writePackage("deep.kolv.tar.gz", tar + rt::end());

  const auto start = std::chrono::steady_clock::now();
  const auto r = add("repo", "deep.kolv.tar.gz");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
  const std::string stored = box / "repo/packages/foo-1.0-2.x86_64.kolv.tar.gz";
  const auto listed = shell(box.root(), "tar -tzf " + quoted(stored) + " | grep -c '/[fg][0-9]*$'");
  EXPECT_EQ(listed.out, "1000\n") << listed.err;
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

// A packager's tar lists a read-only directory before its contents. An ordinary user can add such a
// package and it is stored with its modes; a directory its owner cannot read is refused by name when
// it is re-packed, and nothing is stored.
TEST_F(AddToRepoTest, OrdinaryUserStoresReadOnlyDirectoriesAndNamesUnreadableOnes) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  const std::string manifest = rt::file("KOLVPACKAGE.toml", Manifest{}.text());
  writePackage("ro.kolv.tar.gz", manifest + rt::dir("install", 0755) + rt::dir("install/ro", 0555) +
                                     rt::file("install/ro/f", "f") + rt::dir("install/ro/sub", 0500) +
                                     rt::file("install/ro/sub/g", "g") + rt::end());
  Manifest other;
  other.name = "locked";
  writePackage("locked.kolv.tar.gz", rt::file("KOLVPACKAGE.toml", other.text()) + rt::dir("install", 0755) +
                                         rt::dir("install/locked", 0311) + rt::file("install/locked/f", "f") +
                                         rt::end());

  // The child reports the exit status on the first line and the standard error after it.
  const auto addUnprivileged = [&](const std::string& package) {
    return runUnprivileged(box.root(), [&] {
      const auto r = add("repo", package);
      return std::to_string(r.exitCode) + "\n" + r.err;
    });
  };
  const auto readOnly = addUnprivileged("ro.kolv.tar.gz");
  if (!readOnly) GTEST_SKIP() << "cannot drop root privileges here";
  ASSERT_EQ(readOnly->substr(0, 2), "0\n") << *readOnly;
  EXPECT_EQ(logLines(readOnly->substr(2)), kSuccessLines);
  const std::string stored = box / "repo/packages/foo-1.0-2.x86_64.kolv.tar.gz";
  const auto modes = shell(box.root(), "tar -tvzf " + quoted(stored) + " | awk '{print $1, $NF}'");
  EXPECT_THAT(lines(modes.out),
              ElementsAre("-rw-r--r-- KOLVPACKAGE.toml", "drwxr-xr-x install/", "dr-xr-xr-x install/ro/",
                          "-rw-r--r-- install/ro/f", "dr-x------ install/ro/sub/", "-rw-r--r-- install/ro/sub/g"))
      << modes.err;

  const auto unreadable = addUnprivileged("locked.kolv.tar.gz");
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->substr(0, 2), "1\n") << *unreadable;
  const std::string scratch = reEscape(tmp()) + "/kolv/[A-Za-z]{10}";
  EXPECT_THAT(logLines(unreadable->substr(2)),
              ElementsAre(kNoConfig, kOpeningRepository, kOpeningPackage, kChecking, kCopying,
                          MatchesRegex(reEscape(kError) + "open " + scratch + "/install/locked: Permission denied")));
  EXPECT_EQ(lines(shell(box / "repo/packages", "ls -A").out), std::vector<std::string>{"foo-1.0-2.x86_64.kolv.tar.gz"});
  EXPECT_THAT(sql(box / "repo/repo.db", "SELECT name FROM packages"), ElementsAre("foo"));
  EXPECT_THAT(scratchLeft(), ElementsAre());
}

// What runs killed at the wrong moment leave behind: a package file whose row never committed,
// temporary package and signature files, and scratch directories. The next add clears all of it
// except what still belongs to someone: a scratch directory whose owner holds its lock, a file of
// another name.
TEST_F(AddToRepoTest, NextAddClearsWhatKilledRunsLeft) {
  ASSERT_EQ(box.repo({"create-repo", "repo"}).exitCode, 0);
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::string stored = box / "repo/packages/foo-1.0-2.x86_64.kolv.tar.gz";
  writeFile(stored, "the first half of an archive");
  writeFile(box / "repo/packages/.foo-1.0-2.x86_64.kolv.tar.gz.QwErTyUi", "partial");
  writeFile(box / "repo/packages/.bar-1-1.aarch64.kolv.tar.gz.abcdefgh", "partial");
  writeFile(box / "repo/.repo.db.sig.AbCdEfGh", "partial signature");
  writeFile(box / "repo/packages/.notes", "the keeper's own file");
  writeFile(box / "repo/.repo.db.sig.short", "not a name of ours");
  // A killed run's scratch directory, with a directory inside that nobody may write to.
  writeFile(tmp() + "/kolv/deadRunDir/install/usr/bin/foo", "unpacked\n");
  ASSERT_EQ(::chmod((tmp() + "/kolv/deadRunDir/install").c_str(), 0500), 0);
  ASSERT_EQ(::mkdir((tmp() + "/kolv/liveRunDir").c_str(), 0700), 0);
  const int live = ::open((tmp() + "/kolv/liveRunDir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const auto r = add("repo", "p.kolv.tar.gz");
  ::close(live);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(logLines(r.err), kSuccessLines);
  EXPECT_THAT(sql(box / "repo/repo.db", "SELECT name, sha256, size FROM packages"),
              ElementsAre("foo|" + sha256Of(stored) + "|" + sizeOf(stored)));
  EXPECT_EQ(shell(box.root(), "tar -tzf " + quoted(stored)).out,
            "KOLVPACKAGE.toml\ninstall/\ninstall/usr/\ninstall/usr/bin/\ninstall/usr/bin/foo\n");
  EXPECT_EQ(lines(shell(box / "repo", "find . -mindepth 1 | sort").out),
            (std::vector<std::string>{"./.repo.db.sig.short", "./packages", "./packages/.notes",
                                      "./packages/foo-1.0-2.x86_64.kolv.tar.gz", "./repo.db"}));
  EXPECT_EQ(lines(shell(tmp() + "/kolv", "ls -A").out), std::vector<std::string>{"liveRunDir"});
}

// An index written by an older version lacks columns. Adding them changes the index, so it waits for
// the repository lock and takes the old signature with it.
TEST_F(AddToRepoTest, UpgradeOfAnOldIndexWaitsForTheLockAndDropsTheSignature) {
  writePackage("p.kolv.tar.gz", packageTar(Manifest{}));
  const std::vector<std::string> commands[] = {{"create-repo", "repo"}, {"add-to-repo", "repo", "p.kolv.tar.gz"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    ASSERT_EQ(shell(box.root(), "rm -rf repo && mkdir -p repo/packages").exitCode, 0);
    const std::string db = box / "repo/repo.db";
    ASSERT_THAT(sql(db, "CREATE TABLE `packages` (`id` integer PRIMARY KEY AUTOINCREMENT, `name` text)"),
                ElementsAre());
    writeFile(box / "repo/repo.db.sig", "signature of the old index\n");
    const std::string before = sha256Of(db);

    const int lock = ::open((box / "repo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::vector<std::string> argv{repoProgram()};
    argv.insert(argv.end(), command.begin(), command.end());
    Child child(argv, RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
    ::usleep(400 * 1000);
    EXPECT_EQ(sha256Of(db), before) << "changed without the lock";
    EXPECT_TRUE(exists(box / "repo/repo.db.sig"));
    ::close(lock);

    const auto r = child.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(exists(box / "repo/repo.db.sig"));
    EXPECT_THAT(sql(db,
                    "SELECT count(*) FROM pragma_table_info('packages') UNION ALL "
                    "SELECT count(*) FROM pragma_table_info('dependencies')"),
                ElementsAre("10", "7"));
  }
}

}  // namespace
}  // namespace kolv::testing
