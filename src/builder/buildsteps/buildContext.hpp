// What a build hands its stages: the stage settings, the sandbox choice and the pack options, made
// once by the build driver before the first stage runs and passed to each stage.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "builder/utils/exec.hpp"
#include "builder/utils/sandbox.hpp"
#include "common/config/config.hpp"
#include "common/tarUtils/packOptions.hpp"

namespace kolv::builder::buildsteps {

struct Settings {
  std::string pkgPath;
  std::shared_ptr<const config::Store> buildConfig;  // the recipe
  std::string outputDir;
  // The target's normalised name: the package's architecture.
  std::string pkgArch;
  utils::ExecEnv execEnv;
  // The workspace is removed after the build (no --no-clean), so the wrap stage may move the install
  // tree into place instead of copying it.
  bool workspaceRemoved = false;
};

struct BuildContext {
  Settings settings;
  // Set with --sandbox: the script stages run inside it.
  std::optional<utils::Sandbox> sandbox;
  // How the wrap stage packs, read from the environment when the command starts.
  tarutils::PackOptions pack;
};

// Returns the stage settings: `target` goes to the scripts as given and normalised into pkgArch; the
// recipe's name and version are read once, here.
Settings MakeSettings(std::string workingDir, std::string target, std::string pkgPath,
                      std::shared_ptr<const config::Store> recipe, std::string outputDir,
                      bool workspaceRemoved = false);

}  // namespace kolv::builder::buildsteps
