/*
 * Checks the pieces of a sandboxed stage run. SandboxArgs turns a stage Process, the program path,
 * a Sandbox description, a network choice and a report descriptor into the complete bwrap command
 * line. That line ends in the runner, kStageRunnerWord, the descriptor, the stage's PWD entry, the
 * program and its arguments. SystemEntries picks which top-level entries of a root directory the
 * sandbox shows, StageIds chooses the ids a stage runs as, SandboxWanted settles whether to
 * sandbox at all, and FindInPath looks up a program. StageRunnerTest calls RunStageRunner in this
 * process over a pipe and decodes the StageReport it writes back.
 */
#include "builder/utils/sandbox.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder/utils/stageRunner.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "support/tempdir.hpp"

namespace kolv::builder::utils {
namespace {

using kolv::testing::TempDir;
using kolv::testing::writeFile;

// A system entry with a link target becomes a --symlink in the sandbox, and one without becomes a
// read-only bind of the same path.
const Sandbox kSandbox{.bwrap = "/usr/bin/bwrap",
                       .runner = "/opt/kolv/kolv-builder",
                       .pkgPath = "/tmp/p",
                       .system = {{.name = "bin", .linkTarget = "usr/bin"}, {.name = "usr", .linkTarget = {}}},
                       .uid = 1000,
                       .gid = 100};

TEST(SandboxArgs, WholeArgumentList) {
  const Process stage{.Path = "/tmp/p/build.sh",
                      .Args = {"/tmp/p/build.sh", "x"},
                      .Env = {"A=1", "PWD=/elsewhere"},
                      .Dir = "/tmp/p/work"};
  // With Network::None the list holds --unshare-net. Of the stage's environment only the PWD entry
  // appears, after the descriptor 5, and Dir serves as both the one writable bind and the --chdir.
  EXPECT_THAT(
      SandboxArgs(stage, "/tmp/p/build.sh", kSandbox, Network::None, 5),
      ::testing::ElementsAre(
          "/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
          "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--uid", "1000", "--gid", "100", "--symlink",
          "usr/bin", "/bin", "--ro-bind", "/usr", "/usr", "--dev", "/dev", "--proc", "/proc", "--ro-bind-try",
          "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger", "--ro-bind-try",
          "/proc/irq", "/proc/irq", "--ro-bind-try", "/proc/bus", "/proc/bus", "--tmpfs", "/home", "--tmpfs", "/media",
          "--tmpfs", "/mnt", "--tmpfs", "/root", "--tmpfs", "/run", "--tmpfs", "/srv", "--tmpfs", "/tmp", "--tmpfs",
          "/var", "--ro-bind", "/tmp/p", "/tmp/p", "--bind", "/tmp/p/work", "/tmp/p/work", "--ro-bind",
          "/opt/kolv/kolv-builder", "/opt/kolv/kolv-builder", "--chdir", "/tmp/p/work", "--", "/opt/kolv/kolv-builder",
          kStageRunnerWord, "5", "PWD=/elsewhere", "/tmp/p/build.sh", "/tmp/p/build.sh", "x"));
}

// TMPDIR earns a --dir only when, once "." parts and a trailing slash are dropped, it lies
// strictly below /tmp, /run, /var or /home. The directory itself, a name that only shares a
// prefix, a path leaving through "..", and a relative path get none.
TEST(SandboxArgs, NetworkTmpdirAndProgram) {
  struct Case {
    const char* what;
    Network network;
    std::vector<std::string> env;
    std::string path, program;
    std::vector<std::string> args;
    bool unshareNet;
    std::optional<std::string> dir;  // the --dir made for TMPDIR
    std::vector<std::string> tail;   // what follows the runner's PWD entry
  } cases[] = {
      {"download keeps the network", Network::Shared, {}, "s.sh", "/w/s.sh", {"s.sh"}, false, {}, {"/w/s.sh", "s.sh"}},
      {"TMPDIR below /tmp", Network::None, {"TMPDIR=/tmp/u/./t/"}, "s", "/s", {"s"}, true, "/tmp/u/t", {"/s", "s"}},
      {"last TMPDIR wins",
       Network::None,
       {"TMPDIR=/var", "TMPDIR=/tmp/x"},
       "s",
       "/s",
       {"s"},
       true,
       "/tmp/x",
       {"/s", "s"}},
      {"TMPDIR below /run",
       Network::None,
       {"TMPDIR=/run/user/1/t"},
       "s",
       "/s",
       {"s"},
       true,
       "/run/user/1/t",
       {"/s", "s"}},
      {"TMPDIR below /var", Network::None, {"TMPDIR=/var/tmp"}, "s", "/s", {"s"}, true, "/var/tmp", {"/s", "s"}},
      {"TMPDIR below /home", Network::None, {"TMPDIR=/home/u/t"}, "s", "/s", {"s"}, true, "/home/u/t", {"/s", "s"}},
      {"TMPDIR elsewhere", Network::None, {"TMPDIR=/data/tmp"}, "s", "/s", {"s"}, true, {}, {"/s", "s"}},
      {"TMPDIR /tmpx", Network::None, {"TMPDIR=/tmpx/t"}, "s", "/s", {"s"}, true, {}, {"/s", "s"}},
      {"TMPDIR /tmp itself", Network::None, {"TMPDIR=/tmp"}, "s", "/s", {"s"}, true, {}, {"/s", "s"}},
      {"TMPDIR leaving /tmp", Network::None, {"TMPDIR=/tmp/../etc"}, "s", "/s", {"s"}, true, {}, {"/s", "s"}},
      {"relative TMPDIR", Network::None, {"TMPDIR=tmp/x"}, "s", "/s", {"s"}, true, {}, {"/s", "s"}},
      {"no argument list", Network::None, {}, "s", "/s", {}, true, {}, {"/s", "s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Process stage{.Path = c.path, .Args = c.args, .Env = c.env, .Dir = "/tmp/p/work"};
    const std::vector<std::string> args = SandboxArgs(stage, c.program, kSandbox, c.network, 3);
    const auto has = [&](const std::string& word) { return std::ranges::find(args, word) != args.end(); };
    EXPECT_EQ(has("--unshare-net"), c.unshareNet);
    const auto dir = std::ranges::find(args, "--dir");
    if (c.dir) {
      ASSERT_NE(dir, args.end());
      EXPECT_EQ(*(dir + 1), *c.dir);
      // Made in the private directories, before the binds that may cover them.
      EXPECT_GT(dir, std::ranges::find(args, "/var"));
      EXPECT_LT(dir, std::ranges::find(args, "--bind"));
    } else {
      EXPECT_EQ(dir, args.end());
    }
    // The last words are the program and then the arguments; with an empty argument list, the
    // stage's Path is passed as the only argument.
    const std::vector<std::string> tail(args.end() - static_cast<std::ptrdiff_t>(c.tail.size()), args.end());
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(SystemEntries, ProgramsAndLibrariesAsTheHostHasThem) {
  TempDir root;
  for (const char* dir : {"usr/bin", "usr/lib64", "etc", "real-opt", "lib", "home/u", "var/lib", "srv", "proc"}) {
    ASSERT_TRUE(kolv::utils::mkdirAll(root / dir, 0755)) << dir;
  }
  writeFile(root / "libfile", "");       // neither a directory nor a link
  writeFile(root / "usrfile", "");       // not a system name
  writeFile(root / "bin/ls", "", 0755);  // bin itself a directory here
  for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
           {"usr/lib64", "lib64"},
           {"/usr/sbin", "sbin"},       // kept though its target is missing
           {root / "real-opt", "opt"},  // bound: its target's contents are what counts
           {"usr/libx32", "libx32"},    // kept: a link to nowhere is harmless
           {"var/lib", "var-lib"}}) {
    ASSERT_EQ(::symlink(target.c_str(), (root / link).c_str()), 0) << link;
  }
  // The expected list is in name order. Directories with a system name are bound, and links with
  // one keep their target text even when the target is missing. A link whose absolute target is a
  // directory is bound like a directory (opt). Files, other names such as usrfile and var-lib, and
  // home, var, srv and proc are left out.
  const Result<std::vector<SystemEntry>> got = SystemEntries(root.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got,
              ::testing::ElementsAre(SystemEntry{"bin", {}}, SystemEntry{"etc", {}}, SystemEntry{"lib", {}},
                                     SystemEntry{"lib64", "usr/lib64"}, SystemEntry{"libx32", "usr/libx32"},
                                     SystemEntry{"opt", {}}, SystemEntry{"sbin", "/usr/sbin"}, SystemEntry{"usr", {}}));

  // A system tree that is a link to nowhere has nothing to bind.
  ASSERT_EQ(::unlink((root / "opt").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root / "opt").c_str()), 0);
  const Result<std::vector<SystemEntry>> dangling = SystemEntries(root.path());
  ASSERT_TRUE(dangling) << dangling.error().message();
  EXPECT_EQ(std::ranges::count(*dangling, "opt", &SystemEntry::name), 0);

  const Result<std::vector<SystemEntry>> missing = SystemEntries(root / "nothing");
  ASSERT_FALSE(missing);
  // A root that cannot be opened is an error naming the open.
  EXPECT_EQ(missing.error().message(), "open " + (root / "nothing") + ": No such file or directory");
}

TEST(StageIds, RootRunsItsStagesAsAnOrdinaryId) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::pair<uid_t, gid_t> want;
  } cases[] = {
      {0, 0, {kRootStageId, kRootStageId}},
      {0, 100, {kRootStageId, kRootStageId}},
      {1001, 100, {1001, 100}},
      {1001, 0, {1001, 0}},
      {65534, 65534, {65534, 65534}},
  };
  // Only uid 0 is mapped: its stages run with kRootStageId as both ids whatever the group, while
  // any other user keeps its own ids, group 0 included.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    EXPECT_EQ(StageIds(c.uid, c.gid), c.want);
  }
}

TEST(SandboxWanted, FlagOverConfigurationOverDefault) {
  TempDir dir;
  struct Case {
    const char* config;  // the configuration file's text; null for none
    std::optional<bool> flag;
    std::optional<bool> want;  // none: an error
    const char* error = "";
  } cases[] = {
      {nullptr, std::nullopt, false},
      {nullptr, true, true},
      {"[builder]\nsandbox = true\n", std::nullopt, true},
      {"[Builder]\nSandbox = true\n", false, false},
      {"[builder]\nsandbox = false\n", true, true},
      {"[builder]\nother = 1\n", std::nullopt, false},
      {"[builder]\nsandbox = 'yes'\n", std::nullopt, std::nullopt, "must be true or false, not a string"},
      {"[builder]\nsandbox = 1\n", std::nullopt, std::nullopt, "must be true or false, not an integer"},
      {"[builder.sandbox]\non = true\n", std::nullopt, std::nullopt, "must be true or false, not a table"},
      // The flag is not checked against a setting it overrides.
      {"[builder]\nsandbox = 1\n", false, false},
      {"[builder.sandbox]\non = true\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no file");
    // Each case gets a fresh Store, so no setting read for an earlier case carries over.
    config::Store store;
    if (c.config != nullptr) {
      writeFile(dir / "config", c.config);
      store.SetConfigFile(dir / "config");
      ASSERT_TRUE(store.ReadInConfig());
    }
    // The flag wins whenever it is given, even over a setting of the wrong type. Without it the
    // configuration's value is used, and with neither the answer is false. A setting that is not a
    // boolean is an error naming the file, the key and the type found.
    const Result<bool> got = SandboxWanted(store, c.flag);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), (dir / "config") + ": builder.sandbox " + c.error);
    }
  }
}

TEST(FindInPath, FirstExecutableFileInAnAbsoluteDirectory) {
  TempDir dir;
  writeFile(dir / "plain/tool", "", 0644);
  writeFile(dir / "exec/tool", "", 0755);
  writeFile(dir / "second/tool", "", 0755);
  ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "isdir/tool").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {dir / "exec", dir / "exec/tool"},
      {dir / "plain:" + dir / "exec", dir / "exec/tool"},
      {dir / "missing:" + dir / "isdir:" + dir / "exec:" + dir / "second", dir / "exec/tool"},
      {"::" + dir / "second:", dir / "second/tool"},
      {"", std::nullopt},
      {dir / "isdir", std::nullopt},
  };
  // The result is the first directory holding an executable regular file named tool. A plain file
  // without execute bits, a missing directory and a directory named tool are passed over, empty
  // entries are skipped rather than taken as the current directory, and an empty PATH finds
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FindInPath("tool", c.path), c.want);
  }
  // Relative directories are never searched, even where they would find the file.
  const auto before = kolv::utils::currentDir();
  ASSERT_TRUE(before);
  // Moving into dir makes the relative entry exec point at a real executable, so only the rule
  // against relative directories can make the lookup fail; the old directory is restored
  // afterwards.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(FindInPath("tool", "exec"), std::nullopt);
  ASSERT_EQ(::chdir(before->c_str()), 0);
}

// The runner in this process: what it reports for a script, and the environment the script got.
class StageRunnerTest : public ::testing::Test {
 protected:
  // status stays -1 until the runner returns, and report is set only when a whole StageReport
  // could be read.
  struct Ran {
    int status = -1;
    std::optional<StageReport> report;
  };

  // The runner's words for a script, with "FD" where the report's descriptor goes.
  static std::vector<std::string> words(const std::vector<std::string>& env, const std::string& program,
                                        const std::vector<std::string>& args) {
    // StageRunnerArgs is given descriptor 0 only to fill the slot; the third word is where the
    // descriptor goes, and it is marked FD for run to replace.
    std::vector<std::string> out = StageRunnerArgs("runner", 0, EnvValue(env, "PWD"), program, args);
    out[2] = "FD";
    return out;
  }

  // Runs the runner over `words` with `env` as the environment bwrap would hand on.
  Ran run(const std::vector<std::string>& words, std::vector<std::string> env = {}) {
    int fds[2];
    // O_CLOEXEC keeps the pipe away from the script the runner starts, and O_NONBLOCK lets the
    // read below return at once when nothing was written.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    kolv::utils::Fd readEnd(fds[0]);
    kolv::utils::Fd writeEnd(fds[1]);
    std::vector<std::string> args = words;
    for (std::string& word : args) {
      if (word == "FD") word = std::to_string(writeEnd.get());
    }
    std::vector<char*> argv;
    for (std::string& word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    Ran ran;
    // RunStageRunner takes argc, argv and envp as main would, which is why the words and the
    // environment were first turned into NULL-terminated char* arrays.
    ran.status = RunStageRunner(static_cast<int>(args.size()), argv.data(), envp.data());
    // The runner makes its process undumpable; this one is the test's, and its sanitizers trace it.
    EXPECT_EQ(::prctl(PR_SET_DUMPABLE, 1), 0);
    // Closing this last write end leaves the read end at end of file after any report, so a short
    // read means no report.
    writeEnd.reset();
    StageReport report;
    if (::read(readEnd.get(), &report, sizeof report) == static_cast<ssize_t>(sizeof report)) ran.report = report;
    return ran;
  }

  std::string script(const std::string& body) {
    writeFile(dir_ / "s.sh", "#!/bin/sh\n" + body + "\n", 0755);
    return dir_ / "s.sh";
  }

  TempDir dir_;
};

TEST_F(StageRunnerTest, ReportsHowTheScriptEnded) {
  struct Case {
    std::string body;
    StageReport want;
  } cases[] = {
      {"exit 0", {StageReport::kEnded, 0}},
      {"exit 3", {StageReport::kEnded, 3 << 8}},
      {"exit 143", {StageReport::kEnded, 143 << 8}},
      {"kill -TERM $$", {StageReport::kEnded, SIGTERM}},
  };
  // value holds the raw wait status: exit n gives n shifted left by 8 and death by a signal gives
  // the signal number, so exit 143 and SIGTERM stay apart; the runner itself returns 0 each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = script(c.body);
    const Ran ran = run(words({}, path, {path}));
    EXPECT_EQ(ran.status, 0);
    ASSERT_TRUE(ran.report);
    EXPECT_EQ(ran.report->kind, c.want.kind);
    EXPECT_EQ(ran.report->value, c.want.value);
  }
}

TEST_F(StageRunnerTest, ReportsWhyTheScriptDidNotStart) {
  const std::string path = script("exit 0");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  struct Case {
    std::string program;
    int error;
  } cases[] = {{dir_ / "none.sh", ENOENT}, {dir_.path(), EACCES}};
  // A missing program reports ENOENT and a directory reports EACCES, both as kNotStarted with the
  // errno as value, while the runner still returns 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Ran ran = run(words({}, c.program, {c.program}));
    EXPECT_EQ(ran.status, 0);
    ASSERT_TRUE(ran.report);
    EXPECT_EQ(ran.report->kind, StageReport::kNotStarted);
    EXPECT_EQ(ran.report->value, c.error);
  }
}

TEST_F(StageRunnerTest, GivesTheScriptExactlyItsEnvironmentAndArguments) {
  const std::string out = dir_ / "seen";
  // /proc/$$/environ holds the script's environment as NUL-terminated entries, hence the \0 in the
  // expected strings; the arguments follow, each after a bar.
  const std::string path =
      script("/bin/cat /proc/$$/environ > '" + out + "'; printf '|%s' \"$0\" \"$@\" >> '" + out + "'");
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<std::string> stageEnv;  // what the stage was given; only its PWD reaches the runner
    std::vector<std::string> bwrapEnv;  // what bwrap handed on: the stage's, PWD rewritten or added
    std::string want;
  } cases[] = {
      {"PWD put back in its place",
       {"B=2", "PWD=/stage", "A=x=y", "EMPTY="},
       {"B=2", "PWD=/work", "A=x=y", "EMPTY="},
       "B=2\0PWD=/stage\0A=x=y\0EMPTY=\0"s},
      {"no PWD", {"B=2"}, {"B=2", "PWD=/work"}, "B=2\0"s},
      {"an empty PWD", {"PWD="}, {"PWD=/work"}, "PWD=\0"s},
  };
  // The runner puts the stage's own PWD entry back where bwrap's stood, removes the PWD that bwrap
  // added when the stage had none, and keeps an empty PWD empty; every other entry passes
  // unchanged and in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run(words(c.stageEnv, path, {"name", "one", ""}), c.bwrapEnv);
    ASSERT_TRUE(ran.report);
    EXPECT_EQ(ran.report->kind, StageReport::kEnded);
    EXPECT_EQ(ran.report->value, 0);
    // The kernel hands a script's interpreter the path it executed as $0, whatever the first argument.
    EXPECT_EQ(kolv::testing::readFile(out), c.want + "|" + path + "|one|");
  }
  // Nothing of the environment but PWD is in the runner's arguments, where every user could read it.
  const Process stage{.Path = "/s", .Args = {"s"}, .Env = {"SECRET=x", "PWD=/p"}, .Dir = ""};
  const std::vector<std::string> all = SandboxArgs(stage, "/s", kSandbox, Network::None, 4);
  EXPECT_EQ(std::ranges::find(all, "SECRET=x"), all.end());
  // The last six words are the runner, kStageRunnerWord, the descriptor, the PWD entry, the
  // program and the stage's arguments.
  EXPECT_EQ(
      std::vector<std::string>(all.end() - 6, all.end()),
      (std::vector<std::string>{"/opt/kolv/kolv-builder", std::string(kStageRunnerWord), "4", "PWD=/p", "/s", "s"}));
}

TEST_F(StageRunnerTest, RefusesArgumentsThatAreNotItsOwn) {
  const std::string path = script("exit 0");
  const std::string word(kStageRunnerWord);
  // Each is refused before anything starts, so no report is written.
  const std::vector<std::vector<std::string>> cases = {
      {"runner", word, "FD"},
      {"runner", "build", "FD", "", path, path},
      {"runner", word, "x", "", path, path},
      {"runner", word, "-1", "", path, path},
      {"runner", word, "FD", "A=1", path, path},
      {"runner", word, "FD", "", path},
  };
  // The refused lists are too few words, a second word other than kStageRunnerWord, a descriptor
  // that is not a number or is negative, a PWD slot holding another variable, and a program with
  // no argument list; each makes the runner return 127.
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Ran ran = run(words);
    EXPECT_EQ(ran.status, 127);
    EXPECT_FALSE(ran.report);
  }
}

}  // namespace
}  // namespace kolv::builder::utils
