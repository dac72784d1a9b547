#include "repo/utils/listing.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/utils/quote.hpp"

namespace kolv::repo::utils {

namespace {

using kolv::utils::escape;

std::string dependencyText(const std::vector<database::RepoModelDependencies>& dependencies) {
  if (dependencies.empty()) return "-";
  std::string text;
  for (const auto& dependency : dependencies) {
    if (!text.empty()) text += ", ";
    text += escape(dependency.Name);
    if (!dependency.VersionConstraint.empty()) text += fmt::format(" ({})", escape(dependency.VersionConstraint));
  }
  return text;
}

}  // namespace

std::string FormatPackageLines(const std::vector<IndexedPackage>& packages) {
  std::string text;
  for (const auto& [file, row] : packages) {
    const database::RepoModelPkgs& p = row.package;
    text +=
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", escape(file), escape(p.Name), escape(p.Version),
                    escape(p.Subversion), escape(p.Arch), p.Size, escape(p.Sha256), dependencyText(row.dependencies));
  }
  return text;
}

std::string FormatPackageJson(const std::vector<IndexedPackage>& packages) {
  // Keys in the order a reader expects them, not sorted.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [file, row] : packages) {
    const database::RepoModelPkgs& p = row.package;
    nlohmann::ordered_json dependencies = nlohmann::ordered_json::object();
    for (const auto& dependency : row.dependencies) dependencies[dependency.Name] = dependency.VersionConstraint;
    list.push_back({{"file", file},
                    {"name", p.Name},
                    {"version", p.Version},
                    {"subversion", p.Subversion},
                    {"arch", p.Arch},
                    {"size", p.Size},
                    {"sha256", p.Sha256},
                    {"dependencies", std::move(dependencies)}});
  }
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kolv::repo::utils
