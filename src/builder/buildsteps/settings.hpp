// The stage settings: the values the build driver hands to the stages once, before the first stage
// runs, and that stay unchanged for the rest of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "builder/utils/exec.hpp"
#include "builder/utils/sandbox.hpp"
#include "common/config/config.hpp"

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
  // Set with --sandbox: the script stages run inside it.
  std::optional<utils::Sandbox> sandbox;
};

// Stores the settings for the stages: `target` goes to the scripts as given and normalised into
// pkgArch; the recipe's name and version are read once, here.
void SetSettings(std::string workingDir, std::string target, std::string pkgPath,
                 std::shared_ptr<const config::Store> recipe, std::string outputDir, bool workspaceRemoved = false);

// Makes the script stages run in `sandbox`; call after SetSettings, before the first stage.
void SetSandbox(utils::Sandbox sandbox);

// Returns the settings, or null before SetSettings ran.
const Settings* CurrentSettings();

}  // namespace kolv::builder::buildsteps
