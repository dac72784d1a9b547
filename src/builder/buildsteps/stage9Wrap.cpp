#include "builder/buildsteps/stage9Wrap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "builder/buildsteps/settings.hpp"
#include "builder/utils/copyTree.hpp"
#include "builder/utils/dir.hpp"
#include "common/config/config.hpp"
#include "common/config/tomlWriter.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/pkg.hpp"

namespace kolv::builder::buildsteps {

namespace {

toml::array textArray(const std::vector<std::string>& texts) {
  toml::array out;
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// The recipe's run-time dependencies: its dependencies table without the build-time "build" entry.
// Names with a dot are left out: in a dotted key the dot separates tables, so such a name could not
// be read back as one dependency.
toml::table runtimeDependencies(const config::Store& recipe) {
  toml::table dependencies = recipe.GetTable("dependencies");
  dependencies.erase("build");
  for (auto it = dependencies.begin(); it != dependencies.end();) {
    it = it->first.str().find('.') != std::string_view::npos ? dependencies.erase(it) : std::next(it);
  }
  return dependencies;
}

// Writes the manifest with one write and flushes it to stable storage before closing.
Status writeManifest(const std::string& path, const std::string& text) {
  ASSIGN_OR_RETURN(kolv::utils::Fd fd, kolv::utils::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TRY(kolv::utils::writeAll(fd.get(), text, path));
  if (::fsync(fd.get()) != 0) return failSystem("sync", path, errno);
  if (fd.close() != 0) return failSystem("close", path, errno);
  return {};
}

}  // namespace

Status Stage9Wrap() {
  const logger::Logger log = logger::NewLogger("builder", "buildsteps.Stage9Wrap");
  const Settings* settings = CurrentSettings();
  if (settings == nullptr) return failf("buildsteps.Stage9Wrap: stage settings are not set");
  const config::Store& recipe = *settings->buildConfig;

  if (auto copied = utils::CopyTree(utils::DirWorkInstall(settings->pkgPath), utils::DirWrapInstall(settings->pkgPath));
      !copied) {
    log.VerboseError("Failed to copy install files to package install directory");
    log.VerboseError(copied.error().message());
    return copied;
  }

  const std::string name = recipe.GetString("package.name");
  const std::string description = recipe.GetString("package.description");
  const std::string version = recipe.GetString("package.version");
  const std::string subversion = recipe.GetString("package.subversion");

  config::Store manifest;
  manifest.Set("package.name", toml::value<std::string>(name));
  manifest.Set("package.description", toml::value<std::string>(description));
  manifest.Set("package.version", toml::value<std::string>(version));
  manifest.Set("package.subversion", toml::value<std::string>(subversion));
  manifest.Set("package.authors", textArray(recipe.GetStringSlice("package.authors")));
  manifest.Set("package.packagers", textArray(recipe.GetStringSlice("package.packagers")));
  manifest.Set("package.arch", toml::value<std::string>(settings->pkgArch));
  if (toml::table dependencies = runtimeDependencies(recipe); !dependencies.empty()) {
    manifest.Set("dependencies", std::move(dependencies));
  }

  const std::string manifestPath = kolv::utils::joinPath({utils::DirWrap(settings->pkgPath), "KOLVPACKAGE.toml"});
  if (auto written = writeManifest(manifestPath, config::tomlText(manifest.AllSettings())); !written) {
    log.VerboseError(written.error().message());
    return written;
  }

  const std::string fileName = kolv::utils::PkgFormatName(name, version, subversion, settings->pkgArch);
  if (auto packed = kolv::utils::PkgBuildTar(fileName, utils::DirWrap(settings->pkgPath), settings->outputDir);
      !packed) {
    log.VerboseError(packed.error().message());
    return packed;
  }
  return {};
}

}  // namespace kolv::builder::buildsteps
