// The configuration store: values read from a TOML file over a layer of defaults, addressed by
// dotted, case-insensitive keys ("daemon.socket"). The same store reads the system configuration,
// build recipes and package manifests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/value.hpp"
#include "common/global/error.hpp"

namespace kolv::config {

// The largest TOML file the store reads, and how deeply it may nest (as TomlNestingDepth counts).
// Manifests, recipes and the configuration are a few levels deep and far smaller; the bounds keep a
// hostile file from exhausting memory or, through the recursive parser, the stack.
inline constexpr std::size_t kMaxTomlBytes = 1 << 20;
inline constexpr std::size_t kMaxTomlDepth = 128;

// Two keys of one table in a file that differ only in case, each named by its dotted path as written
// ("dependencies.Zlib"); the store holds only one of them.
struct CaseCollision {
  std::string first, second;
};

// Three layers of values: overrides over the file over defaults. Every key is kept in lower case
// (ASCII letters only), so lookups ignore case; a dotted key walks nested tables, one element per dot.
class Store {
 public:
  // The file is searched as <dir>/<name>.<ext> for each known extension, then <dir>/<name>.
  void SetConfigName(std::string name);
  // Reads exactly this file instead of searching; its absence is the system's error.
  void SetConfigFile(std::string path);
  // Adds a search directory; "$HOME", $VAR and ${VAR} are expanded when the search runs.
  void AddConfigPath(std::string dir);

  // Installs a default under a dotted key; values from the file take precedence.
  void SetDefault(std::string_view key, Value value);
  // Sets a value that takes precedence over file and defaults (used to build manifests).
  void Set(std::string_view key, Value value);

  // Searches and reads the file. No candidate: an Error of kind NotFound reading
  // "Config File "<name>" Not Found in "[<dir>]"". Unreadable: the system's error. Not a regular file,
  // larger than kMaxTomlBytes or nested deeper than kMaxTomlDepth: an error naming the file. Invalid
  // TOML: "While parsing config: <parser message>". On failure the store keeps what it held.
  Status ReadInConfig();

  // Returns the keys of the file read that differ only in case from an earlier key (in byte order)
  // of the same table, each paired with that key; empty when none do or no file was read.
  const std::vector<CaseCollision>& CaseCollisions() const { return caseCollisions_; }

  // The path of the file read, empty when none was.
  const std::string& ConfigFileUsed() const { return fileUsed_; }
  // The path of the file the last ReadInConfig chose, also when it could not be read or parsed;
  // empty when the search found none.
  const std::string& ConfigFileChosen() const { return fileChosen_; }

  // Whether any layer holds the key.
  bool IsSet(std::string_view key) const;
  // Returns the value under the key as the highest layer holding it has it, or null when none does,
  // for callers that check the value's type themselves.
  const Value* Get(std::string_view key) const { return find(key); }
  // The value as text: missing gives "", numbers their shortest form, booleans "true"/"false",
  // dates and times their TOML form, arrays and tables "".
  std::string GetString(std::string_view key) const;
  // The value as a list of texts: missing gives {}, each array element as GetString would convert
  // it, a single text split at white space into words, any other value a list of its text.
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // The value as a table with lower-case keys: missing or not a table gives an empty table. Tables
  // of lower layers under the same key are merged beneath it, the higher layer winning per key.
  Table GetTable(std::string_view key) const;
  // Returns every layer merged into one tree, as GetTable does for a single key.
  Table AllSettings() const;

 private:
  Status readFileIn(const std::string& path);
  const Value* find(std::string_view key) const;

  std::string name_;
  std::string configFile_;
  std::vector<std::string> paths_;
  std::string fileUsed_;
  std::string fileChosen_;
  Table defaults_;
  Table file_;
  std::vector<CaseCollision> caseCollisions_;
  Table overrides_;
};

// Returns `dir` as the search uses it: a leading "$HOME" replaced by $HOME, then each $VAR and
// ${VAR} by its value (empty when unset), made absolute against the working directory and cleaned.
Result<std::string> expandConfigPath(std::string_view dir);

// The directory searched for the system configuration: $KOLV_CONFIG_DIR if set and not empty,
// else "/etc/kolv".
std::string ConfigDir();

// Installs the defaults of the system configuration.
void addDefaults(Store& store);

// Loads the system configuration ("config" in ConfigDir()) over its defaults. Without a file it
// logs "Config file not found" and returns the defaults.
Result<std::shared_ptr<Store>> GetConfigManager();

}  // namespace kolv::config
