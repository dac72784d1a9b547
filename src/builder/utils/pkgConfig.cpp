#include "builder/utils/pkgConfig.hpp"

namespace kolv::builder::utils {

Result<std::shared_ptr<config::Store>> PkgBuildConfigLoad(const std::string& dir) {
  auto recipe = std::make_shared<config::Store>();
  recipe->SetConfigName("KOLVBUILD");
  recipe->AddConfigPath(dir);
  TRY(recipe->ReadInConfig());
  return recipe;
}

}  // namespace kolv::builder::utils
