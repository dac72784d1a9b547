// Independent readers of what the programs under test left behind: a shell, the sqlite3 shell,
// sha256sum and stat, so that results are never checked with the code that made them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.hpp"

namespace kolv::testing {

// Runs `script` with /bin/sh in `dir`, with a minimal PATH and the C locale.
RunResult shell(const std::string& dir, const std::string& script);

// Runs one query with the sqlite3 shell; each row is one line with "|" between the columns.
std::vector<std::string> sql(const std::string& db, const std::string& query);

// The file's SHA-256 as sha256sum prints it, and its size in bytes as stat prints it.
std::string sha256Of(const std::string& path);
std::string sizeOf(const std::string& path);

// Whether `pid` names a process that still runs, as /proc shows it: not gone, not a zombie waiting
// for its parent.
bool processRunning(pid_t pid);

// Whether some process waits for the flock of the directory `dir`, as /proc/locks shows it (waiters
// are marked "->"): a run has reached its lock wait, so a signal sent now meets that wait.
bool someoneWaitsForLock(const std::string& dir);

}  // namespace kolv::testing
