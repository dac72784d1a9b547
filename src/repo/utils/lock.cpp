#include "repo/utils/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "common/global/interrupt.hpp"
#include "common/utils/fs.hpp"

namespace kolv::repo::utils {

Result<kolv::utils::Fd> LockRepository(const std::string& repoPath) {
  ASSIGN_OR_RETURN(kolv::utils::Fd dir, kolv::utils::openFile(repoPath, O_RDONLY | O_DIRECTORY));
  for (;;) {
    TRY(global::CheckInterrupted());
    if (::flock(dir.get(), LOCK_EX) == 0) break;
    if (errno != EINTR) return failSystem("lock", repoPath, errno);
  }
  return dir;
}

}  // namespace kolv::repo::utils
