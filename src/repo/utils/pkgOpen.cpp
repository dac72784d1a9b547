#include "repo/utils/pkgOpen.hpp"

#include "common/logger/logger.hpp"
#include "common/package/manifest.hpp"
#include "common/package/unpack.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/reader.hpp"

namespace kolv::repo::utils {

namespace {

Result<OpenedPackage> openPackage(const std::string& packagePath) {
  ASSIGN_OR_RETURN(package::ScratchDir dir, package::ScratchDir::Create("repo"));
  // A FIFO or a device given as the package would block the open or never end; only a regular file is read.
  ASSIGN_OR_RETURN(const kolv::utils::RegularFile package, kolv::utils::openRegularFile(packagePath));
  kolv::utils::FdReader source(package.fd.get(), packagePath);
  TRY(package::UnpackPackage(source, dir.path()));
  ASSIGN_OR_RETURN(auto manifest, package::ReadManifest(dir.path()));
  return OpenedPackage{std::move(dir), std::move(manifest)};
}

}  // namespace

Result<OpenedPackage> PkgOpen(const std::string& packagePath) {
  auto opened = openPackage(packagePath);
  if (!opened) logger::NewLogger("repo", "utils.PkgOpen").VerboseError(opened.error().message());
  return opened;
}

}  // namespace kolv::repo::utils
