// Fuzz target for build recipes: the input is written as KOLVBUILD.toml in a package directory and
// read as kolv-builder reads it (the file search, the stage settings, the script keys of the stages,
// the manifest the last stage writes). Reading must fail only for a reason the input has; when it
// succeeds, the manifest made from the recipe must either be refused for the repository's bounds or be
// read back by the repository, as add-to-repo reads it, with the recipe's values; and the recipe check
// must walk whatever tree it holds.
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "builder/buildsteps/buildContext.hpp"
#include "builder/utils/pkgConfig.hpp"
#include "builder/utils/recipeCheck.hpp"
#include "common/config/config.hpp"
#include "common/package/manifest.hpp"
#include "tomlFuzz.hpp"

namespace {

namespace config = kolv::config;
using kolv::fuzz::die;

const std::string& packageDir() {
  static const std::string dir = [] {
    std::string path = kolv::fuzz::scratchDir() + "/pkg";
    if (::mkdir(path.c_str(), 0700) != 0) die("mkdir", path);
    return path;
  }();
  return dir;
}

// The run-time dependencies the manifest must list: the recipe's dependencies without the build-time
// table and without names holding a dot.
config::Table expectedDependencies(const config::Store& recipe) {
  config::Table out;
  for (const auto& [name, value] : recipe.GetTable("dependencies")) {
    if (name != "build" && name.find('.') == std::string::npos) out.emplace(name, value);
  }
  return out;
}

void checkManifest(const config::Store& recipe, const std::string& arch) {
  const auto text = kolv::package::ManifestText(recipe, arch);
  if (!text) {
    const std::string& message = text.error().message();
    if (message !=
            "manifest larger than " + std::to_string(config::kMaxTomlBytes) + " bytes, more than a repository reads" &&
        message != "manifest nested deeper than " + std::to_string(config::kMaxTomlDepth) +
                       " levels, more than a repository reads") {
      die("unexpected manifest error", message);
    }
    return;
  }

  // The repository's side: the manifest as a file, read by the store.
  static const std::string path = kolv::fuzz::scratchDir() + "/KOLVPACKAGE.toml";
  kolv::fuzz::writeInput(path, *text);
  config::Store manifest;
  manifest.SetConfigFile(path);
  if (const kolv::Status read = manifest.ReadInConfig(); !read) {
    die("the repository cannot read the manifest", read.error().message() + "\n--- manifest:\n" + *text);
  }
  for (const std::string_view key : {"package.name", "package.description", "package.version", "package.subversion"}) {
    if (manifest.GetString(key) != recipe.GetString(key)) die("manifest value differs from the recipe's", key);
  }
  for (const std::string_view key : {"package.authors", "package.packagers"}) {
    if (manifest.GetStringSlice(key) != recipe.GetStringSlice(key)) die("manifest list differs from the recipe's", key);
  }
  if (manifest.GetString("package.arch") != arch) die("manifest architecture", manifest.GetString("package.arch"));
  if (!kolv::fuzz::sameTable(manifest.GetTable("dependencies"), expectedDependencies(recipe))) {
    die("manifest dependencies differ from the recipe's", *text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = packageDir();
  static const std::string path = dir + "/KOLVBUILD.toml";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kolv::fuzz::writeInput(path, text);

  kolv::Result<std::shared_ptr<config::Store>> recipe;
  try {
    recipe = kolv::builder::utils::PkgBuildConfigLoad(dir);
  } catch (const std::exception& e) {
    die("PkgBuildConfigLoad threw", e.what());
  }
  kolv::Status status;
  if (!recipe) status = kolv::fail(recipe.error());
  if (!kolv::fuzz::checkRead(status, path, text)) return 0;
  if ((*recipe)->ConfigFileUsed() != path) die("ConfigFileUsed", (*recipe)->ConfigFileUsed());

  // The driver hands the recipe to the stages; a script stage runs when its key is set to anything.
  namespace buildsteps = kolv::builder::buildsteps;
  const buildsteps::Settings settings = buildsteps::MakeSettings(dir, "x86_64-linux-gnu", dir, *recipe, dir);
  const config::Table all = settings.buildConfig->AllSettings();
  for (const std::string_view key : {"source.script", "prepare.script", "build.script", "install.script"}) {
    if (settings.buildConfig->IsSet(key) != (kolv::fuzz::atPath(all, key) != nullptr))
      die("IsSet of a script key", key);
  }
  checkManifest(*settings.buildConfig, settings.pkgArch);
  for (const auto& finding : kolv::builder::utils::CheckLoadedRecipe(dir, **recipe, "x86_64")) {
    if (finding.file.empty() || finding.message.empty()) die("check finding without a file or a message", finding.key);
  }
  return 0;
}
