// Signing a repository's index, and forgetting a signature that no longer matches it.
#pragma once

#include <chrono>
#include <string>

#include "common/database/repo.hpp"
#include "common/global/error.hpp"
#include "common/signing/keys.hpp"
#include "common/utils/fd.hpp"

namespace kolv::repo::utils {

// Removes <repoPath>/repo.db.sig; a missing file is fine.
Status InvalidateRepoSignature(const std::string& repoPath);

// Takes the repository lock, then brings the tables of the repository's index up to date, removing
// the signature in the same transaction when that changes the file. The lock is held until the
// returned descriptor closes.
Result<kolv::utils::Fd> LockAndUpgradeIndex(database::Repo& index, const std::string& repoPath);

// Returns the name a repository is signed and verified as: `given` (--name), else the last part of
// `repoPath`. A name that is not usable is an error: the name goes into the signed text raw.
Result<std::string> RepositoryName(const std::string& given, const std::string& repoPath);

// Reads the private key file at `keyPath`, its errors told as "loading signing key: …".
Result<signing::PrivateKey> LoadSigningKey(const std::string& keyPath);

// Signs the committed state of <repoPath>/repo.db as repository `name` with `key` and replaces
// <repoPath>/repo.db.sig, holding the repository lock so that no package is added meanwhile. An index
// that is not an SQLite database with a package table is refused. A failure leaves any previous
// signature file as it was.
Status SignRepo(const std::string& repoPath, const std::string& name, const signing::PrivateKey& key,
                std::chrono::system_clock::time_point now);

}  // namespace kolv::repo::utils
