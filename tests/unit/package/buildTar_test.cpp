// The package file writer: where the file lands and with which mode, that a failed build leaves no
// temporary file and no damaged package behind, and what it logs.
#include "common/package/buildTar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/global/global.hpp"
#include "common/tarUtils/tar.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/path.hpp"
#include "support/memorySink.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::package {
namespace {

using testing::readFile;
using testing::writeFile;

// A plain name, so every build here writes directly into the output directory given.
constexpr const char* kName = "hello-1.0-1.x86_64.kolv.tar.gz";

// Sets the process umask for as long as it lives and restores the previous one on destruction;
// copying is deleted so the restore happens exactly once.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The error_code overload makes a missing or unreadable directory yield an empty list instead of
// throwing; sorting lets results be compared with sorted expectations.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Empty on success, otherwise the error message; used only to annotate failed assertions.
std::string why(const Status& s) { return s ? std::string() : s.error().message(); }

class PkgBuildTarTest : public ::testing::Test {
 protected:
  // A minimal tree: the manifest at the top and one executable file under install/.
  void SetUp() override {
    writeFile(src + "/KOLVPACKAGE.toml", "[package]\nname = \"hello\"\n");
    writeFile(src + "/install/usr/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  }

  // The bytes Tar makes of `src`: what the package file must hold.
  std::string expectedArchive() const {
    testing::MemorySink sink;
    // EXPECT rather than ASSERT, so a failed pack marks the test failed but still returns the
    // bytes written.
    EXPECT_TRUE(tarutils::Tar(src, {&sink}, options));
    return sink.bytes;
  }

  testing::TempDir tmp;
  // Shared by every build and by expectedArchive; the fixed archiveTime keeps the timestamps of
  // both runs equal, so their bytes can be compared.
  const tarutils::PackOptions options{.workers = 2,
                                      .archiveTime = std::chrono::sys_seconds(std::chrono::seconds(1700000000))};
  // Uses `tmp`, which works only because `tmp` is declared first and so is constructed first.
  std::string src = tmp / "wrap";
};

TEST_F(PkgBuildTarTest, CreatesMissingOutputDirectories) {
  const std::string out = tmp / "out/deeper/still";
  // None of the three levels exist yet, and the trailing slash must still give just one file named
  // kName.
  const Status built = PkgBuildTar(kName, src, out + "/", options);
  ASSERT_TRUE(built) << why(built);
  EXPECT_EQ(listDir(out), std::vector<std::string>{kName});
  EXPECT_EQ(readFile(out + "/" + kName), expectedArchive());
}

TEST_F(PkgBuildTarTest, ReplacesAnExistingFileWithModeFromTheUmask) {
  const std::string out = tmp / "out";
  // The old file is larger than the new archive and has mode 0600, so equal content proves it was
  // replaced whole, and the mode checked below must come from the umask, not from the old file.
  writeFile(out + "/" + kName, std::string(100'000, 'o'), 0600);
  struct Case {
    mode_t mask, want;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.mask);
    const ScopedUmask umask(c.mask);
    const Status built = PkgBuildTar(kName, src, out, options);
    ASSERT_TRUE(built) << why(built);
    struct stat st {};
    ASSERT_EQ(::stat((out + "/" + kName).c_str(), &st), 0);
    // 07777 keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(readFile(out + "/" + kName), expectedArchive());
    // A single entry means no temporary file was left beside the package.
    EXPECT_EQ(listDir(out), std::vector<std::string>{kName});
  }
}

TEST_F(PkgBuildTarTest, FailedBuildLeavesTheOldPackageAndNoTemporaryFile) {
  const std::string out = tmp / "out";
  const std::string old = "the previous package";
  writeFile(out + "/" + kName, old);
  // An empty regular file, used as a source that is not a directory.
  writeFile(tmp / "plain", "");
  struct Case {
    const char* what;
    std::string source, message;
    std::function<void()> prepare;
  } cases[] = {
      {"source missing", tmp / "missing",
       "unable to tar files - stat " + tmp / "missing" + ": No such file or directory", [] {}},
      {"source not a directory", tmp / "plain", "unable to tar files - " + tmp / "plain" + " is not a directory",
       [] {}},
      // The archive is partly written when the pipe is reached.
      {"named pipe in the tree", src, "cannot archive install/usr/fifo: unsupported file type p---------",
       [&] { ASSERT_EQ(::mkfifo((src + "/install/usr/fifo").c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases run in order, and the fifo case is last because its prepare leaves the fifo in src.
    c.prepare();
    const Status built = PkgBuildTar(kName, c.source, out, options);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
    // After every failure, the old package remains, unchanged, as the only entry.
    EXPECT_EQ(listDir(out), std::vector<std::string>{kName});
    EXPECT_EQ(readFile(out + "/" + kName), old);
  }
}

// The extra sinks are how a caller learns the digest of the file without reading it back: they must
// get the file's bytes exactly, and one that fails must leave no file behind.
TEST_F(PkgBuildTarTest, ExtraSinksSeeExactlyTheFileBytes) {
  const std::string out = tmp / "out";
  testing::MemorySink copy;
  const Status built = PkgBuildTar(kName, src, out, options, {&copy});
  ASSERT_TRUE(built) << why(built);
  EXPECT_EQ(copy.bytes, readFile(out + "/" + kName));
  EXPECT_EQ(copy.bytes, expectedArchive());

  const std::string old = readFile(out + "/" + kName);
  testing::MemorySink full;
  // With a limit of 0 the sink refuses its first write.
  full.failAfter(0);
  const Status failed = PkgBuildTar(kName, src, out, options, {&full});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "memory sink full after 0 bytes");
  // The failing extra sink aborts the build, so the package from the first build stays and no
  // temporary file is left.
  EXPECT_EQ(listDir(out), std::vector<std::string>{kName});
  EXPECT_EQ(readFile(out + "/" + kName), old);
}

TEST_F(PkgBuildTarTest, LogsFailuresOnlyInVerboseMode) {
  writeFile(tmp / "file", "");
  // The text put before every logged error line.
  const std::string prefix = "[common] [utils.PkgBuildTar] ERROR: ";
  struct Case {
    const char* what;
    std::string fileName, source, output;
    std::vector<std::string> lines;
  } cases[] = {
      {"output directory cannot be made",
       kName,
       src,
       tmp / "file/out",
       {prefix + "mkdir " + tmp / "file" + ": Not a directory"}},
      {"package file cannot be created",
       std::string("sub/") + kName,
       src,
       tmp / "out",
       {prefix + "Failed to create package file",
        prefix + "create " + tmp / "out/sub/" + kName + ": No such file or directory"}},
      {"packing fails",
       kName,
       tmp / "missing",
       tmp / "out",
       {prefix + "unable to tar files - stat " + tmp / "missing" + ": No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool verbose : {true, false}) {
      // Each case runs verbose first and then quiet.
      global::SetGlobals(verbose);
      ::testing::internal::CaptureStderr();
      const Status built = PkgBuildTar(c.fileName, c.source, c.output, options);
      const std::string err = ::testing::internal::GetCapturedStderr();
      // Reset before the ASSERT below, so an early return cannot leave verbose mode on for later
      // tests.
      global::SetGlobals(false);
      ASSERT_FALSE(built);
      // The returned error is always the last logged line; any earlier line is extra context, such
      // as "Failed to create package file".
      EXPECT_EQ(prefix + built.error().message(), c.lines.back());
      if (verbose) {
        EXPECT_EQ(testing::logLines(err), c.lines);
      } else {
        EXPECT_EQ(err, "");
      }
    }
  }
}

// What killed packers left is removed; a packer at work, other files and what is not ours stay.
TEST_F(PkgBuildTarTest, RemovesOnlyAbandonedTemporaryPackageFiles) {
  const std::string out = tmp / "out";
  // A dot, a package file name, a dot and eight letters; each kept name below breaks exactly one
  // of these.
  const std::string abandoned = ".hello-1.0-1.x86_64.kolv.tar.gz.AbCdEfGh";
  std::vector<std::string> kept = {
      kName,                          // a finished package
      ".repo.db.sig.AbCdEfGh",        // a temporary file of something else
      ".hello.kolv.tar.gz.AbCdEfG",   // seven letters
      ".hello.kolv.tar.gz.AbCd1fGh",  // not letters only
      "hello.kolv.tar.gz.AbCdEfGh",   // not hidden
  };
  writeFile(out + "/" + abandoned, "half a package");
  // Only root can hand a file to another uid, so this case is added only for root.
  if (::geteuid() == 0) kept.emplace_back(".others.kolv.tar.gz.AbCdEfGh");  // another user's
  for (const std::string& name : kept) writeFile(out + "/" + name, "x");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((out + "/.others.kolv.tar.gz.AbCdEfGh").c_str(), 65534, 65534), 0);
  }
  // A link and a directory with matching names are kept, since only regular files are removed.
  ASSERT_EQ(::symlink(kName, (out + "/.link.kolv.tar.gz.AbCdEfGh").c_str()), 0);
  ASSERT_EQ(::mkdir((out + "/.dir.kolv.tar.gz.AbCdEfGh").c_str(), 0755), 0);

  // A package file another program is writing there (a repository's intake repacks into
  // packages/ through the same kind of temporary file) is no leftover either.
  auto otherWriter = utils::AtomicFile::create(out + "/intake-1-1.x86_64.kolv.tar.gz", 0644);
  ASSERT_TRUE(otherWriter) << otherWriter.error().message();

  // A sweep while a package is being written into the same directory leaves that file alone.
  std::optional<Result<std::vector<std::string>>> duringPack;
  testing::MemorySink observer;
  observer.onWrite = [&](std::string_view) {
    // Sweeps once, on the first write, while this build's own temporary file exists in `out`.
    if (!duringPack) duringPack = RemoveAbandonedPackageFiles(out);
  };
  const Status built = PkgBuildTar("other-1-1.x86_64.kolv.tar.gz", src, out, options, {&observer});
  ASSERT_TRUE(built) << why(built);
  ASSERT_TRUE(duringPack && *duringPack);
  // The sweep returns full paths, and only the abandoned file is among them.
  EXPECT_EQ(**duringPack, std::vector<std::string>{out + "/" + abandoned});

  std::vector<std::string> want = kept;
  want.insert(want.end(), {".dir.kolv.tar.gz.AbCdEfGh", ".link.kolv.tar.gz.AbCdEfGh", "other-1-1.x86_64.kolv.tar.gz",
                           utils::baseName(otherWriter->tempPath())});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(out), want);
  // The observer saw exactly the bytes that ended up in the file.
  EXPECT_EQ(readFile(out + "/other-1-1.x86_64.kolv.tar.gz"), observer.bytes);

  // A directory that does not exist counts as success with nothing removed.
  const auto missing = RemoveAbandonedPackageFiles(tmp / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace kolv::package
