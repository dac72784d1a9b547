// Another holder of a directory's advisory lock, as a second run would be. flock locks belong to an
// open file, so a second open of the same directory conflicts with ours even inside one process.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/utils/fd.hpp"

namespace kolv::testing {

// Opens `dir` anew and takes its exclusive lock; the lock goes when the returned descriptor closes.
inline utils::Fd holdLock(const std::string& dir) {
  utils::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << "open " << dir;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "lock " << dir;
  return fd;
}

// Tells whether someone other than a new open of `dir` holds its lock.
inline bool lockedElsewhere(const std::string& dir) {
  const utils::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << "open " << dir;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace kolv::testing
