// Fuzz target for package manifests: the input is written to a file and read by the configuration
// store, as the repository reads KOLVPACKAGE.toml. Reading must fail by returning an error, never by
// throwing or overflowing the stack, and only for a reason the input has (see checkRead); when it
// succeeds, the store's tree must be the parser's, the keys the repository reads are looked up, and
// every setting is written out as TOML text, which must parse back to the same table and be written
// again as the same text.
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

namespace config = kolv::config;
using kolv::fuzz::die;
using kolv::fuzz::sameTable;

// The store keeps every key in lower case, also in tables held by arrays.
void checkLowerKeys(const config::Value& value) {
  if (const auto* array = value.get<config::Array>()) {
    for (const config::Value& element : *array) checkLowerKeys(element);
  } else if (const auto* table = value.get<config::Table>()) {
    for (const auto& [key, element] : *table) {
      if (std::any_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        die("key not lower-cased", key);
      }
      checkLowerKeys(element);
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

void checkLookups(const config::Store& store, const config::Table& all) {
  for (const std::string_view key : {"package.name", "package.version", "package.subversion", "package.arch"}) {
    const std::string text = store.GetString(key);
    // Lookups ignore case.
    if (store.GetString(upperCased(key)) != text) die("lookup depends on case", key);
    const config::Value* value = kolv::fuzz::atPath(all, key);
    if (store.IsSet(key) != (value != nullptr)) die("IsSet disagrees with the settings", key);
    const std::string* valueText = value != nullptr ? value->get<std::string>() : nullptr;
    if (valueText != nullptr && text != *valueText) die("GetString of a string", key);

    const std::vector<std::string> slice = store.GetStringSlice(key);
    if (const auto* array = value != nullptr ? value->get<config::Array>() : nullptr) {
      if (slice.size() != array->size()) die("GetStringSlice of an array changes its length", key);
    } else if (valueText != nullptr) {
      for (const std::string& word : slice) {
        if (word.empty() || word.find_first_of(" \t\n\v\f\r") != std::string::npos) die("GetStringSlice word", word);
      }
    }
  }

  // The dependencies as the repository lists them: the file is the only layer, so the table is the
  // file's own.
  const config::Table dependencies = store.GetTable("dependencies");
  const auto node = all.find("dependencies");
  const config::Table* expected = node != all.end() ? node->second.get<config::Table>() : nullptr;
  if (!sameTable(dependencies, expected != nullptr ? *expected : config::Table{})) die("GetTable(\"dependencies\")");
  if (!sameTable(store.GetTable("DEPENDENCIES"), dependencies)) die("GetTable depends on case");
  // A dependency whose name has no dot can be looked up by its dotted key.
  for (const auto& [name, constraint] : dependencies) {
    if (name.find('.') != std::string::npos) continue;
    const std::string key = "dependencies." + name;
    if (!store.IsSet(key)) die("dependency not found by its key", key);
    const std::string* constraintText = constraint.get<std::string>();
    if (constraintText != nullptr && store.GetString(key) != *constraintText) die("dependency text", key);
  }
}

void checkWriter(const config::Table& all) {
  const std::string text = config::tomlText(all);
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error& e) {
    die("written TOML does not parse", text + "\n--- " + std::string(e.description()));
  }
  const config::Table reread = kolv::fuzz::fromToml(parsed);
  if (!sameTable(reread, all)) die("written TOML parses to another table", text);
  // Equal tables give equal bytes.
  if (config::tomlText(reread) != text) die("written TOML is not written the same again", text);
}

// The store's tree must be the parser's, keys lower-cased: written apart from the store, the
// conversion here checks the store's own.
void checkAgainstParser(const config::Table& all, std::string_view text) {
  config::Store lowered;
  lowered.Set("root", kolv::fuzz::fromToml(toml::parse(text)));
  if (!sameTable(lowered.GetTable("root"), all)) die("the store's tree differs from the parser's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = kolv::fuzz::scratchDir() + "/KOLVPACKAGE.toml";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kolv::fuzz::writeInput(path, text);
  config::Store store;
  store.SetConfigFile(path);
  kolv::Status status;
  try {
    status = store.ReadInConfig();
  } catch (const std::exception& e) {
    die("ReadInConfig threw", e.what());
  }
  const config::Table all = store.AllSettings();
  if (!kolv::fuzz::checkRead(status, path, text)) {
    // On failure the store keeps what it held: nothing.
    if (!all.empty() || !store.ConfigFileUsed().empty()) die("failed read left settings behind");
    return 0;
  }
  if (store.ConfigFileUsed() != path) die("ConfigFileUsed", store.ConfigFileUsed());
  checkLowerKeys(all);
  checkAgainstParser(all, text);
  checkLookups(store, all);
  checkWriter(all);
  return 0;
}
