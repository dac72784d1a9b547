#include "common/package/identity.hpp"

#include <string_view>

#include "common/package/fileName.hpp"
#include "common/package/manifest.hpp"
#include "common/utils/quote.hpp"

namespace kolv::package {

namespace {

Status checkValue(std::string_view key, const std::string& value) {
  // The value becomes part of a file name under packages/.
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) {
    return failf("manifest value {} = {} must not contain \"/\" or NUL", key, utils::quote(value));
  }
  return {};
}

}  // namespace

std::string PackageIdentity::FileName() const { return PkgFormatName(name, version, subversion, arch); }

PackageIdentity ReadIdentity(const config::Store& manifest) {
  return {manifest.GetString("package.name"), manifest.GetString("package.version"),
          manifest.GetString("package.subversion"), manifest.GetString("package.arch")};
}

Status CheckManifest(const PackageIdentity& id, const config::Store& manifest) {
  TRY(checkValue("package.name", id.name));
  TRY(checkValue("package.version", id.version));
  TRY(checkValue("package.subversion", id.subversion));
  TRY(checkValue("package.arch", id.arch));
  for (const auto& [key, value] : manifest.GetTable("dependencies")) {
    if (key == kBuildDependencies) continue;
    if (!value.is<std::string>()) {
      return failf("dependency {} must have a version constraint as text", utils::quote(key));
    }
  }
  return {};
}

}  // namespace kolv::package
