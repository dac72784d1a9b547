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
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/lock.hpp"
#include "repo/utils/removePackages.hpp"

namespace kolv::repo::utils {

Status InvalidateRepoSignature(const std::string& repoPath) {
  const std::string path = SignaturePath(repoPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSystem("remove", path, errno);
  return {};
}

Result<kolv::utils::Fd> LockAndUpgradeIndex(database::Repo& index, const std::string& repoPath) {
  ASSIGN_OR_RETURN(kolv::utils::Fd lock, LockRepository(repoPath));
  TRY(index.Upgrade([&] { return InvalidateRepoSignature(repoPath); }));
  TRY(FinishInterruptedRemovals(index, repoPath));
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
  // Opened as every command opens the index: a pipe beside it cannot block the open, and a
  // write-ahead log that SQLite would fold into the file when the connection closes is refused, so
  // the bytes signed are the bytes that stay.
  ASSIGN_OR_RETURN(const OpenIndex index, OpenIndexFile(repoPath, IndexMode::ReadWrite));

  // Taken once the index is known to exist, so a missing index is reported as such.
  ASSIGN_OR_RETURN(const kolv::utils::Fd lock, LockRepository(repoPath));
  // A removal killed half way is ended first: its files must agree with the rows signed.
  TRY(FinishInterruptedRemovals(*index.connection, repoPath));
  // The bytes signed are those of the committed index: the read transaction rolls back what a crashed
  // writer left half done, and keeps any writer from committing while the bytes are read.
  ASSIGN_OR_RETURN_WRAP(const database::ReadTransaction snapshot, database::ReadTransaction::Begin(*index.connection),
                        fmt::format("reading {}", indexPath));
  kolv::utils::FdReader reader(index.file.get(), indexPath);
  ASSIGN_OR_RETURN(const signing::Signature signature, signing::Sign(key, name, kIndexFile, reader, now));
  // Clients read the signature file at any time: they see the old one or the new one, never a mix.
  return kolv::utils::writeFileAtomic(SignaturePath(repoPath), signature.Marshal(), 0644);
}

}  // namespace kolv::repo::utils
