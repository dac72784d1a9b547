#include "builder/buildsteps/stage9Wrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "builder/utils/copyTree.hpp"
#include "builder/utils/dir.hpp"
#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/package/buildTar.hpp"
#include "common/package/identity.hpp"
#include "common/package/manifest.hpp"
#include "common/package/recipeKeys.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::builder::buildsteps {

namespace {

// Writes the manifest with one write and flushes it to stable storage before closing.
Status writeManifest(const std::string& path, const std::string& text) {
  ASSIGN_OR_RETURN(kolv::utils::Fd fd, kolv::utils::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TRY(kolv::utils::writeAll(fd.get(), text, path));
  if (::fsync(fd.get()) != 0) return failSystem("sync", path, errno);
  if (fd.close() != 0) return failSystem("close", path, errno);
  return {};
}

// Removes the devices and sockets below `root`: a package cannot hold them, and the linked copy
// leaves them out, so a moved tree must lose them too.
class SpecialFileRemover : public kolv::utils::TreeVisitor {
 public:
  Result<kolv::utils::WalkStep> visit(const kolv::utils::TreeEntry& entry) override {
    const mode_t type = entry.st.st_mode & S_IFMT;
    if ((type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK) && ::unlinkat(entry.dirFd, entry.name, 0) != 0) {
      return failSystem("remove", entry.path(), errno);
    }
    return kolv::utils::WalkStep::Continue;
  }
};

// Puts the install tree in the wrap directory. When the workspace goes after the build and the
// wrap tree is still the empty directory made for it, the install tree is moved there whole;
// otherwise its files are linked (or copied) in and merged with what is there.
Status placeInstallTree(const Settings& settings) {
  const std::string from = utils::DirWorkInstall(settings.pkgPath);
  const std::string to = utils::DirWrapInstall(settings.pkgPath);
  if (settings.workspaceRemoved && ::rmdir(to.c_str()) == 0 && ::rename(from.c_str(), to.c_str()) == 0) {
    SpecialFileRemover remover;
    return kolv::utils::walkTree(to, remover);
  }
  return utils::CopyTree(from, to, utils::FileContent::Link);
}

}  // namespace

Status Stage9Wrap(const BuildContext& context) {
  const logger::Logger log = logger::NewLogger("builder", "buildsteps.Stage9Wrap");
  const Settings& settings = context.settings;
  const config::Store& recipe = *settings.buildConfig;

  if (auto copied = placeInstallTree(settings); !copied) {
    log.VerboseError("Failed to copy install files to package install directory");
    log.VerboseError(copied.error().message());
    return copied;
  }

  auto manifestText = package::ManifestText(recipe, settings.pkgArch);
  if (!manifestText) {
    log.VerboseError(manifestText.error().message());
    return fail(std::move(manifestText).error());
  }
  const std::string manifestPath = kolv::utils::joinPath({utils::DirWrap(settings.pkgPath), package::kManifestFile});
  if (auto written = writeManifest(manifestPath, *manifestText); !written) {
    log.VerboseError(written.error().message());
    return written;
  }

  const package::PackageIdentity id{recipe.GetString(package::kRecipePackageName),
                                    recipe.GetString(package::kRecipePackageVersion),
                                    recipe.GetString(package::kRecipePackageSubversion), settings.pkgArch};
  const std::string fileName = id.FileName();
  if (auto packed = package::PkgBuildTar(fileName, utils::DirWrap(settings.pkgPath), settings.outputDir, context.pack);
      !packed) {
    log.VerboseError(packed.error().message());
    return packed;
  }
  return {};
}

}  // namespace kolv::builder::buildsteps
