// Runs a program as a child process with a controlled environment and working directory, and
// collects its exit status and both output streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kolv::testing {

struct RunResult {
  int exitCode = -1;  // -1 when the child ended by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;
  // The whole environment of the child; nothing is inherited.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdinText;
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options);

// The argument and environment arrays posix_spawn takes, kept alive together.
struct SpawnArrays {
  SpawnArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  std::vector<std::string> envStrings;
  std::vector<char*> args;
  std::vector<char*> envp;
};

// Splits text into lines, dropping the final empty piece after a trailing line feed.
std::vector<std::string> lines(const std::string& text);

// Removes the "YYYY/MM/DD HH:MM:SS " prefix of each log line, failing the test if one lacks it.
std::vector<std::string> logLines(const std::string& text);

}  // namespace kolv::testing
