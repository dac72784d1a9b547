#include "repo/utils/pkgOpen.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/logger/logger.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"

namespace kolv::repo::utils {

namespace {

// A manifest is a few hundred bytes; anything far larger is hostile and is not read into memory.
constexpr off_t kMaxManifestBytes = 1 << 20;

Result<std::shared_ptr<config::Store>> readManifest(const std::string& dir) {
  const std::string path = kolv::utils::joinPath({dir, "KOLVPACKAGE.toml"});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failSystem("stat", path, errno);
  if (S_ISREG(st.st_mode) && st.st_size > kMaxManifestBytes) {
    return failf("manifest {} is {} bytes, more than the {} a manifest may have", path, st.st_size, kMaxManifestBytes);
  }
  auto manifest = std::make_shared<config::Store>();
  manifest->SetConfigFile(path);
  TRY(manifest->ReadInConfig());
  return manifest;
}

Result<OpenedPackage> openPackage(const std::string& packagePath) {
  ASSIGN_OR_RETURN(ScratchDir dir, ScratchDir::Create());
  tarutils::UntarOptions options = tarutils::DefaultUntarOptions;
  options.AllowLinks = true;
  // A FIFO or a device given as the package would block the open or never end; only a regular file is read.
  ASSIGN_OR_RETURN(const kolv::utils::RegularFile package, kolv::utils::openRegularFile(packagePath));
  kolv::utils::FdReader source(package.fd.get(), packagePath);
  TRY(tarutils::UntarWithOptions(dir.path(), source, options));
  ASSIGN_OR_RETURN(auto manifest, readManifest(dir.path()));
  return OpenedPackage{std::move(dir), std::move(manifest)};
}

}  // namespace

Result<OpenedPackage> PkgOpen(const std::string& packagePath) {
  auto opened = openPackage(packagePath);
  if (!opened) logger::NewLogger("repo", "utils.PkgOpen").VerboseError(opened.error().message());
  return opened;
}

}  // namespace kolv::repo::utils
