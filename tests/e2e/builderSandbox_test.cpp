// kolv-builder build --sandbox: stages that cannot write outside their workspace or, after download,
// reach the network, and that otherwise end, print and package exactly as unsandboxed ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "support/oracles.hpp"
#include "support/sandbox.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Why bwrap cannot make the builder's sandbox on this machine, or "" when it can.
std::string sandboxUnavailable() {
  const std::string bwrap = shell("/", "command -v bwrap").out;
  if (bwrap.empty()) return "bwrap is not installed";
  const auto r = shell("/",
                       "bwrap --unshare-user --unshare-pid --unshare-net --die-with-parent --cap-drop ALL "
                       "--ro-bind / / --dev /dev --proc /proc --tmpfs /tmp -- /bin/true 2>&1");
  return r.exitCode == 0 ? "" : "bwrap cannot make a sandbox here: " + r.out;
}

#define SKIP_WITHOUT_SANDBOX()                                        \
  do {                                                                \
    if (const std::string why = sandboxUnavailable(); !why.empty()) { \
      GTEST_SKIP() << why;                                            \
    }                                                                 \
  } while (false)

// A package directory whose recipe names one script for each (stage, body) pair; a body that
// begins with "#!" brings its own interpreter.
void writePackage(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& stages,
                  unsigned mode = 0755) {
  std::string recipe = "[package]\nname = 'x'\n";
  for (const auto& [stage, body] : stages) {
    recipe += "[" + stage + "]\nscript = '" + stage + ".sh'\n";
    writeFile(dir + "/" + stage + ".sh", (body.starts_with("#!") ? "" : "#!/bin/sh\n") + body + "\n", mode);
  }
  writeFile(dir + "/KOLVBUILD.toml", recipe);
}

std::string sandboxFlag(bool on) { return on ? "--sandbox" : "--sandbox=false"; }

std::string lastLine(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? "" : all.back();
}

TEST(BuilderSandbox, StagesEndWithTheSameWordsInsideAndOut) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  const std::string script = box / "p/build.sh";
  struct Case {
    std::string body;
    unsigned mode;
    std::string want;
  } cases[] = {
      {"exit 3", 0755, "build: exit status 3"},
      {"exit 143", 0755, "build: exit status 143"},
      {"kill -TERM $$", 0755, "build: signal: terminated"},
      {"kill -KILL $$", 0755, "build: signal: killed"},
      {"exit 0", 0644, "build: fork/exec " + script + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.mode));
    writePackage(box / "p", {{"build", c.body}}, c.mode);
    std::vector<std::vector<std::string>> logs;
    for (const bool sandboxed : {false, true}) {
      const auto r = box.builder({"-v", "build", "p", sandboxFlag(sandboxed)});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(lastLine(r.err), "Error: " + c.want);
      // The verbose log names the sandbox once; every other line is the same.
      std::vector<std::string> log = logLines(r.err.substr(0, r.err.rfind("Error: ")));
      std::erase_if(log, [](const std::string& line) { return line.contains("Stages run in a sandbox made by"); });
      logs.push_back(std::move(log));
    }
    EXPECT_EQ(logs[0], logs[1]);
  }
}

TEST(BuilderSandbox, StagesCannotWriteOutsideTheWorkspace) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  TempDir elsewhere;
  struct Case {
    std::string what, target;
    std::string before = "";  // what the script tries first
  } cases[] = {
      {"the package directory", box / "p/escaped"},
      {"a directory of the test", elsewhere / "escaped"},
      {"HOME", box / "home/escaped"},
      // Root keeps no capability to undo the read-only bind.
      {"the package directory remounted", box / "p/escaped", "mount -o remount,bind,rw '" + (box / "p") + "'; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The workspace and the stage's TMPDIR (below /tmp here) are writable; TMPDIR is the sandbox's own.
    writePackage(box / "p", {{"prepare", "touch \"$KOLV_INSTALL_DIR/kept\" work-file \"$TMPDIR/t\" || exit 6"},
                             {"build", c.before + "touch '" + c.target + "' || exit 7"}});
    const auto sandboxed = box.builder({"build", "p", "--sandbox", "--no-clean"});
    EXPECT_EQ(sandboxed.exitCode, 1);
    EXPECT_EQ(lastLine(sandboxed.err), "Error: build: exit status 7");
    EXPECT_FALSE(exists(c.target));
    // The workspace itself was writable to the stage before.
    EXPECT_TRUE(exists(box / "p/work/install/kept"));
    EXPECT_TRUE(exists(box / "p/work/work-file"));
    EXPECT_FALSE(exists(box / "tmp/t"));
    ASSERT_EQ(box.builder({"clean", "p"}).exitCode, 0);

    // Unsandboxed, the same script writes there.
    const auto plain = box.builder({"build", "p"});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_TRUE(exists(c.target));
    ASSERT_EQ(::unlink(c.target.c_str()), 0);
    ASSERT_EQ(::unlink((box / "tmp/t").c_str()), 0);
  }
}

TEST(BuilderSandbox, AWorkspaceThatIsALinkIsRefusedBeforeAnythingIsMade) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  writePackage(box / "p", {{"build", "touch \"$KOLV_INSTALL_DIR/../escaped\""}});
  ASSERT_EQ(::mkdir((box / "target").c_str(), 0755), 0);
  // Followed, each would have the builder make directories in the target, bind it writable or wrap
  // the install tree into it.
  for (const std::string dir : {"work", "wrap"}) {
    SCOPED_TRACE(dir);
    ASSERT_EQ(::symlink((box / "target").c_str(), (box / ("p/" + dir)).c_str()), 0);
    const auto r = box.builder({"build", "p", "--sandbox"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.err), "Error: sandbox: " + (box / ("p/" + dir)) + ": not a directory (symbolic link)");
    EXPECT_THAT(r.err, Not(HasSubstr("- Running:")));
    EXPECT_EQ(shell(box / "target", "ls -A").out, "");
    ASSERT_EQ(::unlink((box / ("p/" + dir)).c_str()), 0);
    std::ignore = shell(box / "p", "rm -rf work wrap");
  }
  // Nor may a stage leave one for the wrap stage, which runs outside.
  writePackage(box / "p",
               {{"install", "rmdir \"$KOLV_INSTALL_DIR\" && ln -s '" + (box / "target") + "' \"$KOLV_INSTALL_DIR\""}});
  const auto r = box.builder({"build", "p", "--sandbox"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastLine(r.err),
            "Error: install: sandbox: " + (box / "p/work/install") + ": not a directory (symbolic link)");
  EXPECT_EQ(shell(box / "target", "ls -A").out, "");
}

TEST(BuilderSandbox, StagesCannotReachTheHostsSettingsServicesOrTheRunner) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  const std::string ipc = shell("/", "readlink /proc/self/ns/ipc").out;
  // A file in /run stands for the host's sockets there, which a read-only bind leaves connectable.
  const std::string runMarker = fmt::format("/run/kolv-sandbox-test-{}", ::getpid());
  const bool root = ::geteuid() == 0;
  if (root) writeFile(runMarker, "");
  struct Case {
    std::string what, body;   // the body exits 7 when it got through
    bool getsThroughOutside;  // so the body is shown to work: it gets through without the sandbox
  } cases[] = {
      {"kernel settings", "cat /proc/sys/kernel/hostname > /proc/sys/kernel/hostname && exit 7", root},
      {"the system request trigger", "test -w /proc/sysrq-trigger && exit 7", root && exists("/proc/sysrq-trigger")},
      {"the host's /run", "test -e " + runMarker + " && exit 7", root},
      {"the host's IPC objects",
       "test \"$(readlink /proc/self/ns/ipc)\" = '" + ipc.substr(0, ipc.find('\n')) + "' && exit 7", !ipc.empty()},
      {"the runner's arguments", "grep -q SECRET_VALUE /proc/$PPID/cmdline && exit 7", false},
  };
  box.env()["KOLV_TEST_SECRET"] = "SECRET_VALUE";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writePackage(box / "p", {{"build", c.body + "\nexit 0"}});
    const auto sandboxed = box.builder({"build", "p", "--sandbox"});
    EXPECT_EQ(sandboxed.exitCode, 0) << sandboxed.err;
    if (c.getsThroughOutside) {
      EXPECT_EQ(lastLine(box.builder({"build", "p"}).err), "Error: build: exit status 7");
    }
  }
  if (root) {
    EXPECT_EQ(::unlink(runMarker.c_str()), 0);
  }

  // A failing stage cannot forge the runner's report of success through /proc.
  writePackage(box / "p", {{"build",
                            "fd=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n 3p)\n"
                            "printf '\\002\\0\\0\\0\\0\\0\\0\\0' > /proc/$PPID/fd/$fd\nexit 1"}});
  const auto forged = box.builder({"build", "p", "--sandbox"});
  EXPECT_EQ(forged.exitCode, 1);
  EXPECT_EQ(lastLine(forged.err), "Error: build: exit status 1");

  // The environment travels outside the argument lists, so it is bound only as it is unsandboxed.
  for (int i = 0; i < 11; ++i) box.env()[fmt::format("KOLV_TEST_BIG{}", i)] = std::string(100'000, 'x');
  writePackage(box / "p", {{"build", "test ${#KOLV_TEST_BIG10} = 100000 || exit 7"}});
  const auto big = box.builder({"build", "p", "--sandbox"});
  EXPECT_EQ(big.exitCode, 0) << lastLine(big.err);
}

// A listening socket on the loopback interface that counts the connections made to it.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), 16), 0) << std::strerror(errno);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }

  int port() const { return port_; }

  // Accepts and closes every connection waiting now and returns how many there were.
  int acceptWaiting() {
    int count = 0;
    for (;;) {
      const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      ::close(connection);
      ++count;
    }
    return count;
  }

 private:
  utils::Fd fd_;
  int port_ = 0;
};

TEST(BuilderSandbox, OnlyDownloadReachesTheNetwork) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  Listener server;
  const std::string connect =
      "#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) + " || exit 9\nexec 3>&-";
  writePackage(box / "p", {{"source", connect}, {"build", connect}});

  const auto sandboxed = box.builder({"build", "p", "--sandbox"});
  EXPECT_EQ(sandboxed.exitCode, 1);
  EXPECT_EQ(lastLine(sandboxed.err), "Error: build: exit status 9");
  EXPECT_EQ(server.acceptWaiting(), 1);  // download's

  const auto plain = box.builder({"build", "p"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(server.acceptWaiting(), 2);
}

// A Unix socket on the host that accepts connections on a thread of its own, closes them at once and
// counts them: a stand-in for a service's socket under /srv, /var or a home directory.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_.get(), 16), 0) << std::strerror(errno);
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        pollfd waiting{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ::close(connection);
        ++count_;
      }
    });
  }

  // Returns how many connections were made since the last call.
  int takeCount() { return count_.exchange(0); }

 private:
  utils::Fd fd_;
  std::atomic<int> count_{0};
  std::jthread thread_;  // last: stopped and joined before the descriptor closes
};

// A fresh directory below `parent`, removed at the end; none when it cannot be made there.
class HostDir {
 public:
  explicit HostDir(const std::string& parent) {
    std::string name = parent + "/kolv-sandbox-test-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = std::move(name);
  }
  HostDir(const HostDir&) = delete;
  HostDir& operator=(const HostDir&) = delete;
  ~HostDir() {
    if (!path_.empty()) std::ignore = shell("/", "rm -rf '" + path_ + "'");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(BuilderSandbox, StagesCannotReachTheHostsUnixSockets) {
  SKIP_WITHOUT_SANDBOX();
  if (shell("/", "command -v curl").exitCode != 0) GTEST_SKIP() << "curl is not installed";
  Sandbox box;
  // Where hosts keep services' sockets outside /run and /tmp; those the test cannot write to are left out.
  std::vector<std::unique_ptr<HostDir>> dirs;
  for (const char* parent : {"/srv", "/var/tmp", "/home", "/mnt"}) {
    auto dir = std::make_unique<HostDir>(parent);
    if (!dir->path().empty()) dirs.push_back(std::move(dir));
  }
  if (dirs.empty()) GTEST_SKIP() << "no directory for a socket can be made outside /run and /tmp";
  for (const auto& dir : dirs) {
    const std::string socket = dir->path() + "/service.sock";
    UnixListener service(socket);
    // The service counts what got through: curl's status does not tell a connection closed at once
    // from none. A curl that cannot start in the sandbox would prove nothing, so it fails the stage.
    const std::string connect =
        "curl -s --max-time 10 --unix-socket '" + socket + "' http://service/; test $? != 127 || exit 9";
    for (const std::string stage : {"source", "prepare", "build", "install"}) {
      SCOPED_TRACE(socket + " from " + stage);
      writePackage(box / "p", {{stage, connect}});
      const auto sandboxed = box.builder({"build", "p", "--sandbox"});
      EXPECT_EQ(sandboxed.exitCode, 0) << sandboxed.err;
      EXPECT_EQ(service.takeCount(), 0);

      const auto plain = box.builder({"build", "p"});
      EXPECT_EQ(plain.exitCode, 0) << plain.err;
      EXPECT_EQ(service.takeCount(), 1);
    }
  }
}

// Returns the entries of the directory `dir` as seen from the host: its own names, sorted.
std::set<std::string> hostEntries(const std::string& dir) {
  std::set<std::string> names;
  for (const std::string& name : lines(shell("/", "ls -A '" + dir + "'").out)) names.insert(name);
  return names;
}

// Returns the name below `dir` on the way to `path`, or "" when `path` is not below `dir`.
std::string nextComponent(const std::string& dir, const std::string& path) {
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  if (!path.starts_with(prefix)) return "";
  const std::string rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string text = resolved;
  std::free(resolved);
  return text;
}

TEST(BuilderSandbox, StagesSeeOnlyTheSystemAndTheirPackage) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  const std::vector<std::string> privateDirs = {"/home", "/media", "/mnt", "/root", "/run", "/srv", "/tmp", "/var"};
  // Each directory the stage lists, then its entries; links at the top with their targets.
  writePackage(box / "p",
               {{"install",
                 "export LC_ALL=C; cd /\n"
                 "for d in / /home /media /mnt /root /run /srv /tmp /var; do echo \"$d:\" $(ls -A \"$d\"); done "
                 "> \"$KOLV_INSTALL_DIR/seen\"\n"
                 "for e in /*; do [ -L \"$e\" ] && echo \"$e -> $(readlink \"$e\")\"; done "
                 ">> \"$KOLV_INSTALL_DIR/seen\"\nexit 0"}});
  const auto r = box.builder({"build", "p", "--sandbox", "--no-clean"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // What the stage needs is bound where the host has it: the package directory, its TMPDIR and the builder.
  const std::vector<std::string> bound = {realPath(box / "p"), box.env()["TMPDIR"], realPath(builderProgram())};
  const auto below = [&](const std::string& dir) {
    std::set<std::string> names;
    for (const std::string& path : bound) {
      if (const std::string next = nextComponent(dir, path); !next.empty()) names.insert(next);
    }
    return names;
  };
  std::set<std::string> top = below("/");
  top.insert({"dev", "proc"});
  for (const std::string& dir : privateDirs) top.insert(dir.substr(1));
  std::string links;
  for (const std::string& name : hostEntries("/")) {
    const bool system =
        name == "usr" || name == "etc" || name == "opt" || name == "bin" || name == "sbin" || name.starts_with("lib");
    const std::string target = shell("/", "readlink '/" + name + "'").out;
    if (!system || (target.empty() && shell("/", "test -d '/" + name + "'").exitCode != 0)) continue;
    top.insert(name);
    if (!target.empty() && name != "usr" && name != "etc" && name != "opt") {
      links += "/" + name + " -> " + target;
    }
  }
  const auto joined = [](const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += " " + name;
    return text;
  };
  std::string want = "/:" + joined(top) + "\n";
  for (const std::string& dir : privateDirs) want += dir + ":" + joined(below(dir)) + "\n";
  want += links;
  EXPECT_EQ(readFile(box / "p/work/install/seen"), want);
}

// The way upstream sources usually arrive: a tarball whose files belong to the author's ids.
void writeUpstreamPackage(const Sandbox& box, const std::string& dir) {
  writeFile(box / "upstream/hello-1.0/README", "read me\n");
  writeFile(box / "upstream/hello-1.0/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  writeFile(box / "upstream/hello-1.0/share/doc/NEWS", "news\n", 0600);
  ASSERT_EQ(shell(box.root(), "tar --owner=4437 --group=100 --numeric-owner -czf '" + (box / dir) +
                                  "/hello-1.0.tar.gz' -C upstream hello-1.0")
                .exitCode,
            0);
  writePackage(box / dir, {{"prepare", "set -e\ntar xf \"$(dirname \"$0\")/hello-1.0.tar.gz\""},
                           {"install", "set -e\nmv hello-1.0 \"$KOLV_INSTALL_DIR/opt\""}});
  writeFile(box / (dir + "/KOLVBUILD.toml"),
            "[package]\nname = 'hello'\nversion = '1.0'\nsubversion = '1'\n"
            "[prepare]\nscript = 'prepare.sh'\n[install]\nscript = 'install.sh'\n");
}

TEST(BuilderSandbox, UpstreamTarballsUnpackAsRootAndAsAnOrdinaryUser) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  ASSERT_EQ(::mkdir((box / "p").c_str(), 0755), 0);
  writeUpstreamPackage(box, "p");
  const std::string pkg = "/hello-1.0-1.x86_64.kolv.tar.gz";
  // The builder's own user first: as root, tar would restore the owners outside the sandbox.
  for (const bool sandboxed : {false, true}) {
    const auto r = box.builder({"build", "p", "-o", sandboxed ? "own-sandboxed" : "own-plain", sandboxFlag(sandboxed)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  EXPECT_EQ(readFile(box / "own-sandboxed" + pkg), readFile(box / "own-plain" + pkg));
  EXPECT_EQ(
      shell(box.root(), "tar tvzf own-plain" + pkg + " | awk '{print $1, $6}'").out,
      "-rw-r--r-- KOLVPACKAGE.toml\ndrwxr-xr-x install/\ndrwxr-xr-x install/opt/\n"
      "-rw-r--r-- install/opt/README\ndrwxr-xr-x install/opt/bin/\n-rwxr-xr-x install/opt/bin/hello\n"
      "drwxr-xr-x install/opt/share/\ndrwxr-xr-x install/opt/share/doc/\n-rw------- install/opt/share/doc/NEWS\n");

  if (::geteuid() != 0) return;
  // As an ordinary user too, the same bytes.
  const auto report = runUnprivileged(box.root(), [&] {
    std::string seen;
    for (const bool sandboxed : {false, true}) {
      const auto r =
          box.builder({"build", "p", "-o", sandboxed ? "user-sandboxed" : "user-plain", sandboxFlag(sandboxed)});
      seen += lastLine(r.err) + "\n";
    }
    return seen + fmt::format("cmp {} {}", shell(box.root(), "cmp user-plain" + pkg + " user-sandboxed" + pkg).exitCode,
                              shell(box.root(), "cmp own-plain" + pkg + " user-sandboxed" + pkg).exitCode);
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  const std::vector<std::string> seen = lines(*report);
  ASSERT_EQ(seen.size(), 3u) << *report;
  EXPECT_EQ(seen[2], "cmp 0 0") << *report;
}

TEST(BuilderSandbox, PackageBytesAndIdsAreTheSameInsideAndOut) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' hello").exitCode, 0);
  const std::string pkg = "/hello-2.12-1.x86_64.kolv.tar.gz";
  ASSERT_EQ(box.builder({"build", "hello", "-o", "plain"}).exitCode, 0);
  const auto hello = box.builder({"build", "hello", "-o", "sandboxed", "--sandbox"});
  ASSERT_EQ(hello.exitCode, 0) << hello.err;
  EXPECT_EQ(readFile(box / "sandboxed" + pkg), readFile(box / "plain" + pkg));

  // The stage runs as the builder's user and group (root's as an ordinary id, so that tools do not
  // restore the owners an archive names), in the same directory and with exactly the same
  // environment, PWD and its order included.
  box.env()["PWD"] = "/somewhere";
  writePackage(box / "ids", {{"install",
                              "cd \"$KOLV_INSTALL_DIR\" && id -u > ids && id -g >> ids && "
                              "tr '\\0' '\\n' < /proc/$$/environ > env && pwd -P > dir"}});
  std::vector<std::string> ids, env, dir;
  for (const bool sandboxed : {false, true}) {
    const auto r = box.builder({"build", "ids", "--no-clean", sandboxFlag(sandboxed)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ids.push_back(readFile(box / "ids/work/install/ids"));
    // Whatever id the stage had, its files belong to the builder's user outside.
    struct stat st {};
    ASSERT_EQ(::stat((box / "ids/work/install/ids").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    env.push_back(readFile(box / "ids/work/install/env"));
    dir.push_back(readFile(box / "ids/work/install/dir"));
  }
  EXPECT_EQ(ids[0], std::to_string(::getuid()) + "\n" + std::to_string(::getgid()) + "\n");
  const std::string stageId = std::to_string(::getuid() == 0 ? 1000 : ::getuid());
  EXPECT_EQ(ids[1], ::getuid() == 0 ? stageId + "\n" + stageId + "\n" : ids[0]);
  EXPECT_THAT(env[0], HasSubstr("\nPWD=/somewhere\n"));
  EXPECT_EQ(env[1], env[0]);
  EXPECT_EQ(dir[1], dir[0]);
}

TEST(BuilderSandbox, ConfigurationTurnsItOnAndTheFlagOff) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  const std::string config = box.configDir() + "/config";
  writePackage(box / "p", {{"build", "touch '" + (box / "p/escaped") + "' || exit 7"}});
  struct Case {
    std::string config;
    std::vector<std::string> flags;
    std::string error;  // the last line of a failed build; "" for success
  } cases[] = {
      {"[builder]\nsandbox = true\n", {}, "Error: build: exit status 7"},
      {"[builder]\nsandbox = true\n", {"--sandbox=false"}, ""},
      {"[builder]\nsandbox = false\n", {}, ""},
      {"[builder]\nsandbox = false\n", {"--sandbox"}, "Error: build: exit status 7"},
      {"[builder]\nsandbox = 'yes'\n",
       {},
       "Error: " + config + ": builder.sandbox must be true or false, not a string"},
      {"[builder]\nsandbox = 'yes'\n", {"--sandbox=false"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config + ::testing::PrintToString(c.flags));
    writeFile(config, c.config);
    std::vector<std::string> args{"build", "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = box.builder(args);
    EXPECT_EQ(r.exitCode, c.error.empty() ? 0 : 1) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(lastLine(r.err), c.error);
    }
    EXPECT_EQ(exists(box / "p/escaped"), c.error.empty());
    std::ignore = ::unlink((box / "p/escaped").c_str());
  }
  // A configuration it cannot use stops the build before the workspace is made.
  writeFile(config, "[builder]\nsandbox = 1\n");
  const auto r = box.builder({"build", "p", "--no-clean"});
  EXPECT_EQ(lastLine(r.err), "Error: " + config + ": builder.sandbox must be true or false, not an integer");
  EXPECT_THAT(r.err, Not(HasSubstr("- Preparing -")));
  EXPECT_FALSE(exists(box / "p/work"));
}

TEST(BuilderSandbox, WithoutAUsableBwrapNoStageRuns) {
  Sandbox box;
  writePackage(box / "p", {{"source", "touch '" + (box / "ran") + "'"}});
  writeFile(box / "fake/bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n", 0755);
  // Ends well, saying nothing and running nothing: no report of the stage.
  writeFile(box / "silent/bwrap", "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_EQ(::mkdir((box / "empty").c_str(), 0755), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {box / "empty", "sandbox: bwrap not found in PATH \"" + (box / "empty") + "\""},
      {"", "sandbox: bwrap not found in PATH \"\""},
      {"fake:" + (box / "empty"), "sandbox: bwrap not found in PATH \"fake:" + (box / "empty") + "\""},
      {box / "fake",
       "sandbox: " + (box / "fake/bwrap") + " cannot run a stage here: bwrap: No permissions to create new namespace"},
      {box / "silent", "sandbox: " + (box / "silent/bwrap") +
                           " cannot run a stage here: it ended without a report of the stage: exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    box.env()["PATH"] = c.path;
    const auto r = box.builder({"build", "p", "--sandbox"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.err), "Error: " + c.error);
    EXPECT_THAT(r.err, Not(HasSubstr("- Running:")));
    EXPECT_FALSE(exists(box / "ran"));
    EXPECT_FALSE(exists(box / "p/work"));
  }
}

TEST(BuilderSandbox, WorksForAnOrdinaryUser) {
  SKIP_WITHOUT_SANDBOX();
  Sandbox box;
  ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' hello").exitCode, 0);
  writePackage(box / "p", {{"build", "touch '" + (box / "p/escaped") + "' || exit 7"}});
  writePackage(box / "q", {{"install", "id -u > \"$KOLV_INSTALL_DIR/ids\"; kill -TERM $$"}});
  // The child may use no test assertions: it reports what it saw, one line per build.
  const auto report = runUnprivileged(box.root(), [&] {
    const auto plain = box.builder({"build", "hello", "-o", "plain"});
    const auto sandboxed = box.builder({"build", "hello", "-o", "sandboxed", "--sandbox"});
    const auto same =
        shell(box.root(), "cmp plain/hello-2.12-1.x86_64.kolv.tar.gz sandboxed/hello-2.12-1.x86_64.kolv.tar.gz");
    const auto escape = box.builder({"build", "p", "--sandbox"});
    const auto killed = box.builder({"build", "q", "--sandbox", "--no-clean"});
    return fmt::format("hello: {} {} cmp {}\n{}{}\n{}\nuid {}", plain.exitCode, sandboxed.exitCode, same.exitCode,
                       lastLine(escape.err), exists(box / "p/escaped") ? " (escaped)" : "", lastLine(killed.err),
                       shell(box.root(), "cat q/work/install/ids").out);
  });
  if (!report) GTEST_SKIP() << "cannot drop root privileges here";
  const unsigned uid = ::geteuid() == 0 ? 65534 : ::getuid();
  EXPECT_EQ(*report, fmt::format("hello: 0 0 cmp 0\n"
                                 "Error: build: exit status 7\n"
                                 "Error: install: signal: terminated\n"
                                 "uid {}\n",
                                 uid));
}

}  // namespace
}  // namespace kolv::testing
