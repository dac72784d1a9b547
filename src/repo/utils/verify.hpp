// Checking a repository as a client would before trusting it: the signature of the index, then every
// package file the index names, then whatever else lies in packages/. Each fault found is one line of
// the report and the check goes on; only what stops any checking (no index, an index that is no
// index, a termination signal) is an error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/global/error.hpp"
#include "common/signing/keys.hpp"

namespace kolv::repo::utils {

struct VerifyReport {
  // One line per fault, each starting with the path it is about; empty when the repository is sound.
  std::vector<std::string> problems;
  // The live package rows of the index.
  std::size_t packages = 0;
};

// Checks the repository at `repoPath` under its shared lock, reading only: repo.db.sig is a
// well-formed signature of the current repo.db as repository `name` by `key`, and every live row's
// file in packages/ is a regular file (links not followed) of the recorded size and SHA-256; entries
// of packages/ that no row names are faults too, as are rows whose values do not make a plain file
// name. A hot journal beside the index is a fault, and the index is then left unjudged.
Result<VerifyReport> VerifyRepo(const std::string& repoPath, const std::string& name, const signing::PublicKey& key);

}  // namespace kolv::repo::utils
