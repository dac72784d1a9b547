#include "repo/utils/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/signing/signature.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/reader.hpp"

namespace kolv::repo::utils {

Result<FileDigest> PkgDigest(const std::string& path) {
  ASSIGN_OR_RETURN(kolv::utils::Fd fd, kolv::utils::openFile(path, O_RDONLY));
  // Size and content come from the same open file.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failSystem("stat", path, errno);
  kolv::utils::FdReader reader(fd.get(), path);
  ASSIGN_OR_RETURN(std::string sha256, signing::DigestFile(reader));
  return FileDigest{std::move(sha256), static_cast<std::int64_t>(st.st_size)};
}

}  // namespace kolv::repo::utils
