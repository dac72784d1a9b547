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

namespace {

// A value as JSON shows it: itself when it is UTF-8 text, else escaped as the text lines escape it, so
// that two different values never show as one.
std::string jsonText(const std::string& value) { return kolv::utils::isUtf8(value) ? value : escape(value); }

// The dependencies as one object of name and constraint. Rows that show under one name (a crafted
// index may hold several) keep every constraint, as an array in row order.
nlohmann::ordered_json dependencyObject(const std::vector<database::RepoModelDependencies>& dependencies) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& dependency : dependencies) {
    const std::string name = jsonText(dependency.Name);
    std::string constraint = jsonText(dependency.VersionConstraint);
    const auto existing = object.find(name);
    if (existing == object.end()) {
      object[name] = std::move(constraint);
    } else {
      if (!existing->is_array()) *existing = nlohmann::ordered_json::array({std::move(*existing)});
      existing->push_back(std::move(constraint));
    }
  }
  return object;
}

}  // namespace

std::string FormatPackageJson(const std::vector<IndexedPackage>& packages) {
  // Keys in the order a reader expects them, not sorted.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [file, row] : packages) {
    const database::RepoModelPkgs& p = row.package;
    list.push_back({{"file", jsonText(file)},
                    {"name", jsonText(p.Name)},
                    {"version", jsonText(p.Version)},
                    {"subversion", jsonText(p.Subversion)},
                    {"arch", jsonText(p.Arch)},
                    {"size", p.Size},
                    {"sha256", jsonText(p.Sha256)},
                    {"dependencies", dependencyObject(row.dependencies)}});
  }
  // Every string is UTF-8 by now, so nothing is replaced and nothing can throw.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kolv::repo::utils
