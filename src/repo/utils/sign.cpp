#include "repo/utils/sign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "common/signing/keys.hpp"
#include "common/signing/signature.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"
#include "repo/utils/lock.hpp"

namespace kolv::repo::utils {

Status InvalidateRepoSignature(const std::string& repoPath) {
  const std::string path = kolv::utils::joinPath({repoPath, "repo.db.sig"});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failSystem("remove", path, errno);
  return {};
}

Status SignRepo(const std::string& repoPath, const std::string& name, const std::string& keyPath,
                std::chrono::system_clock::time_point now) {
  auto key = signing::LoadPrivateKey(keyPath);
  if (!key) return fail(std::move(key).error().wrap("loading signing key"));

  const std::string indexPath = kolv::utils::joinPath({repoPath, "repo.db"});
  auto index = kolv::utils::openFile(indexPath, O_RDONLY);
  if (!index) return fail(std::move(index).error().wrap(fmt::format("opening {}", indexPath)));

  // Taken once the index is known to exist, so a missing index is reported as such.
  ASSIGN_OR_RETURN(const kolv::utils::Fd lock, LockRepository(repoPath));
  kolv::utils::FdReader reader(index->get(), indexPath);
  ASSIGN_OR_RETURN(const signing::Signature signature, signing::Sign(*key, name, "repo.db", reader, now));
  // Clients read the signature file at any time: they see the old one or the new one, never a mix.
  return kolv::utils::writeFileAtomic(kolv::utils::joinPath({repoPath, "repo.db.sig"}), signature.Marshal(), 0644);
}

}  // namespace kolv::repo::utils
