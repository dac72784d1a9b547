// The repository lock: the commands that change a repository serialise on an advisory lock of the
// repository directory itself, so a signature that exists always matches the index beside it and no
// package is indexed twice; verify shares it, so it never judges a change half made. Locking the
// directory adds no file to the repository's layout.
#pragma once

#include <string>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::repo::utils {

// Waits for the exclusive lock of `repoPath`; the lock is held until the returned descriptor closes.
// With the lock taken it removes the temporary package and signature files that a holder killed
// before it finished left behind. A termination signal ends the wait with an Interrupted error.
Result<kolv::utils::Fd> LockRepository(const std::string& repoPath);

// Waits for the shared lock of `repoPath`, which readers that must not see a half-made change hold
// together while every writer waits; held until the returned descriptor closes. Changes nothing, so
// it works on a repository the caller may not write.
Result<kolv::utils::Fd> LockRepositoryShared(const std::string& repoPath);

}  // namespace kolv::repo::utils
