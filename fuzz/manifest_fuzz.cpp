// Fuzz target for package manifests: the input is written to a file and read by the configuration
// store, as the repository reads KOLVPACKAGE.toml. Reading must fail by returning an error, never by
// throwing or overflowing the stack, and only for a reason the input has (see checkRead); when it
// succeeds, the keys the repository reads are looked up, and every setting is written out as TOML
// text, which must parse back to the same table and be written again as the same text.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/config/config.hpp"
#include "common/config/tomlWriter.hpp"
#include "tomlFuzz.hpp"

namespace {

using kolv::fuzz::die;
using kolv::fuzz::sameTable;

// The store keeps every key in lower case, also in tables held by arrays.
void checkLowerKeys(const toml::node& node) {
  if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) checkLowerKeys(element);
  } else if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (std::any_of(key.str().begin(), key.str().end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        die("key not lower-cased", key.str());
      }
      checkLowerKeys(value);
    }
  }
}

std::string upperCased(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkLookups(const kolv::config::Store& store, const toml::table& all) {
  for (const std::string_view key : {"package.name", "package.version", "package.subversion", "package.arch"}) {
    const std::string text = store.GetString(key);
    // Lookups ignore case.
    if (store.GetString(upperCased(key)) != text) die("lookup depends on case", key);
    const toml::node* node = all.at_path(key).node();
    if (store.IsSet(key) != (node != nullptr)) die("IsSet disagrees with the settings", key);
    if (node != nullptr && node->is_string() && text != node->as_string()->get()) die("GetString of a string", key);

    const std::vector<std::string> slice = store.GetStringSlice(key);
    if (const auto* array = node != nullptr ? node->as_array() : nullptr) {
      if (slice.size() != array->size()) die("GetStringSlice of an array changes its length", key);
    } else if (node != nullptr && node->is_string()) {
      for (const std::string& word : slice) {
        if (word.empty() || word.find_first_of(" \t\n\v\f\r") != std::string::npos) die("GetStringSlice word", word);
      }
    }
  }

  // The dependencies as the repository lists them: the file is the only layer, so the table is the
  // file's own.
  const toml::table dependencies = store.GetTable("dependencies");
  const toml::node* node = all.get("dependencies");
  const toml::table* expected = node != nullptr ? node->as_table() : nullptr;
  if (!sameTable(dependencies, expected != nullptr ? *expected : toml::table{})) die("GetTable(\"dependencies\")");
  if (!sameTable(store.GetTable("DEPENDENCIES"), dependencies)) die("GetTable depends on case");
  // A dependency whose name has no dot can be looked up by its dotted key.
  for (const auto& [name, constraint] : dependencies) {
    if (name.str().find('.') != std::string_view::npos) continue;
    const std::string key = "dependencies." + std::string(name.str());
    if (!store.IsSet(key)) die("dependency not found by its key", key);
    if (constraint.is_string() && store.GetString(key) != constraint.as_string()->get()) die("dependency text", key);
  }
}

void checkWriter(const toml::table& all) {
  const std::string text = kolv::config::tomlText(all);
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error& e) {
    die("written TOML does not parse", text + "\n--- " + std::string(e.description()));
  }
  if (!sameTable(parsed, all)) die("written TOML parses to another table", text);
  // Equal tables give equal bytes.
  if (kolv::config::tomlText(parsed) != text) die("written TOML is not written the same again", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = kolv::fuzz::scratchDir() + "/KOLVPACKAGE.toml";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kolv::fuzz::writeInput(path, text);
  kolv::config::Store store;
  store.SetConfigFile(path);
  kolv::Status status;
  try {
    status = store.ReadInConfig();
  } catch (const std::exception& e) {
    die("ReadInConfig threw", e.what());
  }
  const toml::table all = store.AllSettings();
  if (!kolv::fuzz::checkRead(status, path, text)) {
    // On failure the store keeps what it held: nothing.
    if (!all.empty() || !store.ConfigFileUsed().empty()) die("failed read left settings behind");
    return 0;
  }
  if (store.ConfigFileUsed() != path) die("ConfigFileUsed", store.ConfigFileUsed());
  checkLowerKeys(all);
  checkLookups(store, all);
  checkWriter(all);
  return 0;
}
