#include "repo/utils/sign.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "common/signing/keys.hpp"
#include "common/signing/signature.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/reader.hpp"
#include "common/utils/validate.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/lock.hpp"

namespace kolv::repo::utils {

Status InvalidateRepoSignature(const std::string& repoPath) {
  const std::string path = SignaturePath(repoPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSystem("remove", path, errno);
  return {};
}

Result<kolv::utils::Fd> LockAndUpgradeIndex(database::Repo& index, const std::string& repoPath) {
  ASSIGN_OR_RETURN(kolv::utils::Fd lock, LockRepository(repoPath));
  TRY(index.Upgrade([&] { return InvalidateRepoSignature(repoPath); }));
  return lock;
}

Result<std::string> RepositoryName(const std::string& given, const std::string& repoPath) {
  std::string name = given.empty() ? kolv::utils::baseName(repoPath) : given;
  if (auto usable = kolv::utils::ValidateName(name); !usable) {
    return fail(usable.error().wrap(fmt::format("repository name {} is not usable", kolv::utils::quote(name))));
  }
  return name;
}

Result<signing::PrivateKey> LoadSigningKey(const std::string& keyPath) {
  // Handed on inside the same Result, so the secret is not copied on the way.
  auto key = signing::LoadPrivateKey(keyPath);
  if (!key) return fail(std::move(key).error().wrap("loading signing key"));
  return key;
}

Status SignRepo(const std::string& repoPath, const std::string& name, const signing::PrivateKey& key,
                std::chrono::system_clock::time_point now) {
  const std::string indexPath = IndexPath(repoPath);
  // Declared before the connection so that it closes after it: closing any descriptor of the file
  // drops the process's POSIX locks on it, SQLite's included. Opened as the other readers open the
  // index, so that a planted pipe is refused instead of blocking the open.
  ASSIGN_OR_RETURN_WRAP(const kolv::utils::RegularFile index, kolv::utils::openRegularFile(indexPath),
                        fmt::format("opening {}", indexPath));

  // Taken once the index is known to exist, so a missing index is reported as such.
  ASSIGN_OR_RETURN(const kolv::utils::Fd lock, LockRepository(repoPath));
  ASSIGN_OR_RETURN_WRAP(const auto connection, database::RepoOpenExisting(indexPath),
                        fmt::format("opening {}", indexPath));
  // The bytes signed are those of the committed index: the read transaction rolls back what a crashed
  // writer left half done, and keeps any writer from committing while the bytes are read.
  ASSIGN_OR_RETURN_WRAP(const database::ReadTransaction snapshot, database::ReadTransaction::Begin(*connection),
                        fmt::format("reading {}", indexPath));
  kolv::utils::FdReader reader(index.fd.get(), indexPath);
  ASSIGN_OR_RETURN(const signing::Signature signature, signing::Sign(key, name, kIndexFile, reader, now));
  // Clients read the signature file at any time: they see the old one or the new one, never a mix.
  return kolv::utils::writeFileAtomic(SignaturePath(repoPath), signature.Marshal(), 0644);
}

}  // namespace kolv::repo::utils
