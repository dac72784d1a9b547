/*
 * External-tool oracles: /bin/sh, sqlite3, sha256sum and stat run as child processes with a fixed
 * PATH and the C locale, and lock waits and process states are read from /proc.
 */
#include "support/oracles.hpp"

#include <sys/stat.h>

#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace kolv::testing {

namespace {

// Single quotes for the shell; the paths tests make hold none.
std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

std::string firstLineOf(const std::string& script) {
  const RunResult r = shell("/", script);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  // Empty output gives an empty string, not an exception.
  return out.empty() ? std::string() : out.front();
}

}  // namespace

RunResult shell(const std::string& dir, const std::string& script) {
  return run({"/bin/sh", "-c", script},
             RunOptions{.cwd = dir, .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, .stdinText = {}});
}

std::vector<std::string> sql(const std::string& db, const std::string& query) {
  const RunResult r = run({"/usr/bin/sqlite3", "-batch", "-separator", "|", db, query}, RunOptions{});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return lines(r.out);
}

std::string sha256Of(const std::string& path) {
  return firstLineOf("sha256sum " + shellQuoted(path) + " | cut -d' ' -f1");
}

std::string sizeOf(const std::string& path) { return firstLineOf("stat -c %s " + shellQuoted(path)); }

bool someoneWaitsForLock(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  // /proc/locks shows each file as major:minor:inode followed by a space. Matching ":<ino> "
  // therefore keeps inode 12 from matching 123.
  const std::string inode = fmt::format(":{} ", st.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "->" marks a process that is blocked waiting for the lock, not one that holds it.
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

bool processRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself contain ')' or spaces. 'Z' marks a zombie.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace kolv::testing
