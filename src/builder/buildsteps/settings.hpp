// The stage settings: the values the build driver hands to the stages once, before the first stage
// runs, and that stay unchanged for the rest of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "builder/utils/exec.hpp"

namespace kolv::builder::buildsteps {

// What the stages read from the recipe. The recipe store is plugged in by a small adapter.
class RecipeView {
 public:
  virtual ~RecipeView() = default;

  // Returns package.name as text.
  virtual std::string Name() const = 0;
  // Returns package.version as text.
  virtual std::string Version() const = 0;
  // Returns the text under `key` (such as "build.script"), or nothing when the recipe lacks the key;
  // a key set to "" is present.
  virtual std::optional<std::string> Script(std::string_view key) const = 0;
};

struct Settings {
  std::string pkgPath;
  std::shared_ptr<const RecipeView> buildConfig;
  std::string outputDir;
  // The target's normalised name: the package's architecture.
  std::string pkgArch;
  utils::ExecEnv execEnv;
};

// Stores the settings for the stages: `target` goes to the scripts as given and normalised into
// pkgArch; the recipe's name and version are read once, here.
void SetSettings(std::string workingDir, std::string target, std::string pkgPath,
                 std::shared_ptr<const RecipeView> recipe, std::string outputDir);

// Returns the settings, or null before SetSettings ran.
const Settings* CurrentSettings();

}  // namespace kolv::builder::buildsteps
