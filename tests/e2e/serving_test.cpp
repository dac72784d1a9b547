// A signed repository published as it is by nginx, with the server block of docs/repository-format.md,
// and mirrored with curl: the mirror verifies, and a file changed on the server behind the
// signature's back is reported by kolv-repo verify on the next mirror.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/fd.hpp"
#include "support/oracles.hpp"
#include "support/sandbox.hpp"
#include "support/signedRepo.hpp"
#include "support/spawn.hpp"

namespace kolv::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::Truly;

const std::string kSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Returns the path of `program` on kSearchPath, or "" when it is not installed.
std::string findProgram(const std::string& program) {
  std::istringstream dirs(kSearchPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Tells whether `line` names `path`: the path followed by neither more of a name nor more of a path,
// so that ".../repo.db" is not found in ".../repo.db.sig".
bool namesPath(const std::string& line, const std::string& path) {
  const auto continuesName = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("._-/").contains(c);
  };
  for (std::size_t at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
    const std::size_t end = at + path.size();
    if (end == line.size() || !continuesName(line[end])) return true;
  }
  return false;
}

// Returns a loopback TCP port that was free a moment ago.
int freeLoopbackPort() {
  const utils::Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(sock) << "socket";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  return ntohs(addr.sin_port);
}

// The server block the page gives as its nginx example, listening on `port` and serving `root`.
std::string documentedServerBlock(int port, const std::string& root) {
  std::ifstream in(sourceDir() + "/docs/repository-format.md");
  EXPECT_TRUE(in) << "cannot read docs/repository-format.md";
  std::string block, line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (inBlock && line == "```") break;
    if (inBlock) block += line + "\n";
    if (line == "```nginx") inBlock = true;
  }
  const std::regex listen(R"(\blisten [^;]*;)"), rootLine(R"(\broot [^;]*;)");
  EXPECT_TRUE(std::regex_search(block, listen) && std::regex_search(block, rootLine)) << block;
  block = std::regex_replace(block, listen, fmt::format("listen 127.0.0.1:{};", port));
  return std::regex_replace(block, rootLine, "root " + root + ";");
}

// An nginx serving one directory in the foreground, in one process, with every file it writes under
// `prefix`. Stopped gracefully (SIGQUIT) and waited for when the test ends, however it ends.
class Nginx {
 public:
  Nginx(const std::string& program, const std::string& prefix, const std::string& serverBlock)
      : prefix_(prefix),
        conf_(writeConfig(prefix, serverBlock)),
        child_({program, "-p", prefix + "/", "-c", conf_, "-e", "stderr", "-g",
                "daemon off; pid " + prefix + "/nginx.pid; error_log stderr;"},
               RunOptions{.cwd = prefix, .env = {{"PATH", kSearchPath}}, .stdinText = {}}) {}
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { std::ignore = stop(); }

  // Stops the server once; returns how it ended and what it logged.
  RunResult stop() {
    if (stopped_) return {};
    stopped_ = true;
    child_.signal(SIGQUIT);
    return child_.wait();
  }

 private:
  // Writes the configuration: one process, so that it can read the sandbox's owner-only directories
  // whoever runs the tests; no access log; every temporary path under `prefix`.
  static std::string writeConfig(const std::string& prefix, const std::string& serverBlock) {
    const std::string conf = prefix + "/nginx.conf";
    std::string temps;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temps += fmt::format("  {}_temp_path {}/{}_temp;\n", kind, prefix, kind);
    }
    writeFile(conf, "master_process off;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n" + temps +
                        serverBlock + "}\n");
    return conf;
  }

  std::string prefix_, conf_;
  Child child_;
  bool stopped_ = false;
};

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = findProgram("nginx");
    curl_ = findProgram("curl");
    if (nginx_.empty() || curl_.empty()) {
      GTEST_SKIP() << "needs nginx and curl on " << kSearchPath << " (scripts/setup.sh installs both)";
    }
    repo = makeSignedRepository(box, "main");
    const int port = freeLoopbackPort();
    base = fmt::format("http://127.0.0.1:{}", port);
    server.emplace(nginx_, box / "nginx", documentedServerBlock(port, repo.dir));
    waitUntilServing();
  }

  // Fetches `path` below the server into `file`; returns curl's exit status (22: an HTTP error).
  int fetch(const std::string& path, const std::string& file) const {
    const RunResult r = run({curl_, "-fsS", "--create-dirs", "-o", file, base + path},
                            RunOptions{.cwd = box.root(), .env = {{"PATH", kSearchPath}}, .stdinText = {}});
    return r.exitCode;
  }

  // Returns the HTTP status of a GET of `path`.
  std::string status(const std::string& path) const {
    const RunResult r = run({curl_, "-sS", "-o", "/dev/null", "-w", "%{http_code}", base + path},
                            RunOptions{.cwd = box.root(), .env = {{"PATH", kSearchPath}}, .stdinText = {}});
    return r.out;
  }

  // Downloads the index, its signature and every package the downloaded index lists into `dir`, as a
  // client mirroring the repository would.
  void mirror(const std::string& dir) const {
    ASSERT_EQ(fetch("/repo.db.sig", dir + "/repo.db.sig"), 0);
    ASSERT_EQ(fetch("/repo.db", dir + "/repo.db"), 0);
    const auto files = sql(dir + "/repo.db",
                           "SELECT name || '-' || version || '-' || subversion || '.' || arch || '.kolv.tar.gz' "
                           "FROM packages WHERE deleted_at IS NULL ORDER BY id");
    ASSERT_EQ(files, repo.files);
    for (const std::string& file : files) ASSERT_EQ(fetch("/packages/" + file, dir + "/packages/" + file), 0);
  }

  RunResult verify(const std::string& dir) const {
    return box.repo({"verify", dir, "--key", repo.publicKey, "--name", repo.name});
  }

  Sandbox box;
  SignedRepository repo;
  std::string base;
  std::optional<Nginx> server;

 private:
  // Polls until the server answers; nginx listens only once it has read its configuration.
  void waitUntilServing() {
    const timespec pause{.tv_sec = 0, .tv_nsec = 50'000'000};
    for (int attempt = 0; attempt < 400; ++attempt) {
      if (status("/repo.db.sig") == "200") return;
      ::nanosleep(&pause, nullptr);
    }
    const RunResult log = server->stop();
    FAIL() << "nginx never answered on " << base << ":\n" << log.err;
  }

  std::string nginx_, curl_;
};

TEST_F(Serving, MirrorOfTheServedRepositoryVerifies) {
  mirror(box / "mirror");
  const RunResult r = verify(box / "mirror");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(lines(r.out), SizeIs(1));
  EXPECT_THAT(r.out, StartsWith("Verified "));
  for (const std::string& file : repo.files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFile(box / ("mirror/packages/" + file)), readFile(repo.dir + "/packages/" + file));
  }

  // The server gives out the repository's files and nothing else.
  writeFile(repo.dir + "/notes.txt", "not for clients\n");
  EXPECT_EQ(status("/notes.txt"), "404");
  EXPECT_EQ(status("/packages/"), "403");

  const RunResult stopped = server->stop();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
}

TEST_F(Serving, FilesChangedOnTheServerAreReportedOnTheMirror) {
  struct Case {
    std::string what;
    std::string served;                              // the file changed on the server, below the repository
    std::function<void(const std::string&)> change;  // changes it, given its path
  } cases[] = {
      {"package byte", "packages/" + repo.files[0],
       [](const std::string& path) {
         std::string bytes = readFile(path);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         writeFile(path, bytes);
       }},
      {"index row", "repo.db",
       [](const std::string& path) { sql(path, "UPDATE packages SET size = size + 1 WHERE name = 'hello-utils'"); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string served = repo.dir + "/" + c.served;
    const std::string original = readFile(served);
    c.change(served);

    const std::string dir = box / fmt::format("mirror{}", ++round);
    ASSERT_EQ(fetch("/repo.db.sig", dir + "/repo.db.sig"), 0);
    ASSERT_EQ(fetch("/repo.db", dir + "/repo.db"), 0);
    for (const std::string& file : repo.files) ASSERT_EQ(fetch("/packages/" + file, dir + "/packages/" + file), 0);
    const RunResult r = verify(dir);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string path = dir + "/" + c.served;
    EXPECT_THAT(lines(r.out), Contains(Truly([&](const std::string& line) { return namesPath(line, path); }))) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Verified")));

    writeFile(served, original);
  }
}

}  // namespace
}  // namespace kolv::testing
