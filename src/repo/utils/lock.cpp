#include "repo/utils/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/utils/fs.hpp"

namespace kolv::repo::utils {

Result<kolv::utils::Fd> LockRepository(const std::string& repoPath) {
  ASSIGN_OR_RETURN(kolv::utils::Fd dir, kolv::utils::openFile(repoPath, O_RDONLY | O_DIRECTORY));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failSystem("lock", repoPath, errno);
  }
  return dir;
}

}  // namespace kolv::repo::utils
