/*
 * Reads a package's four identity values from a manifest and checks them along with the rest of
 * the manifest. ManifestProblems gathers every breach in a fixed order: case collisions, an empty
 * name, the four identity values in turn, then dependencies whose value is not text. CheckManifest
 * keeps only the first of these. checkValue reports at most one problem per value.
 */
#include "common/package/identity.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "common/config/tomlWriter.hpp"
#include "common/package/fileName.hpp"
#include "common/package/manifest.hpp"
#include "common/utils/quote.hpp"

namespace kolv::package {

namespace {

void checkValue(std::string_view key, const std::string& value, std::vector<ManifestProblem>& problems) {
  // The value becomes part of a file name under packages/.
  if (!IsIdentityValue(value)) {
    problems.push_back({std::string(key), Error(fmt::format("manifest value {} = {} must not contain \"/\" or NUL", key,
                                                            utils::quote(value)))});
  } else if (HoldsControlCharacter(value)) {
    problems.push_back(
        {std::string(key),
         Error(fmt::format("manifest value {} = {} must not contain a control character", key, utils::quote(value)))});
  }
}

}  // namespace

std::string PackageIdentity::FileName() const { return PkgFormatName(name, version, subversion, arch); }

PackageIdentity ReadIdentity(const config::Store& manifest) {
  return {manifest.GetString("package.name"), manifest.GetString("package.version"),
          manifest.GetString("package.subversion"), manifest.GetString("package.arch")};
}

bool IsIdentityValue(std::string_view value) {
  return value.find('/') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

bool HoldsControlCharacter(std::string_view value) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, out of the test where char is signed;
  // byte 0xC3 would otherwise be negative and count as below 0x20.
  return std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::vector<ManifestProblem> ManifestProblems(const PackageIdentity& id, const config::Store& manifest) {
  std::vector<ManifestProblem> problems;
  // Keys are read without regard to case, so of two such keys only one would count: the manifest
  // says two things and would be read as one.
  for (const config::CaseCollision& collision : manifest.CaseCollisions()) {
    problems.push_back({collision.first, Error(fmt::format("manifest keys {} and {} differ only in case",
                                                           collision.first, collision.second))});
  }
  // An empty name is still passed to checkValue below, which finds nothing more in it.
  if (id.name.empty()) {
    problems.push_back({"package.name", Error("manifest value package.name is empty: a package needs a name")});
  }
  checkValue("package.name", id.name, problems);
  checkValue("package.version", id.version, problems);
  checkValue("package.subversion", id.subversion, problems);
  checkValue("package.arch", id.arch, problems);
  for (const auto& [key, value] : manifest.GetTable("dependencies")) {
    if (key == kBuildDependencies) continue;
    // Any value that is not text, such as a table or a number, counts as one problem, and its
    // contents are not looked at.
    if (!value.is<std::string>()) {
      problems.push_back(
          {"dependencies." + config::tomlKey(key),
           Error(fmt::format("dependency {} must have a version constraint as text", utils::quote(key)))});
    }
  }
  return problems;
}

Status CheckManifest(const PackageIdentity& id, const config::Store& manifest) {
  std::vector<ManifestProblem> problems = ManifestProblems(id, manifest);
  // Status carries only the Error, so the problem's key is dropped.
  if (!problems.empty()) return fail(std::move(problems.front().error));
  return {};
}

}  // namespace kolv::package
