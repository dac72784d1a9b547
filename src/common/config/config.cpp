// The configuration store and the loading of the system configuration. toml++ parses the file and
// its tree is kept as the store's own values. Each layer is a Table whose keys are all lower case, so
// a lookup only lower-cases the key it is given; a higher layer shadows a lower one key by key, and
// tables under the same key are merged.
#include "common/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/core.h>
#include <toml++/toml.h>

#include "common/config/tomlDepth.hpp"
#include "common/config/tomlWriter.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/text.hpp"

namespace kolv::config {

namespace {

// Tried in this order after "<name>."; the bare name comes last. Every one is parsed as TOML: the
// list only decides which file a directory's configuration is.
constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env", "ini",
};

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  const std::string lower = utils::asciiLower(key);
  std::string_view rest = lower;
  for (;;) {
    const std::size_t dot = rest.find('.');
    parts.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

// Copies `top` over `base`: a key present in both takes the value of `top`, except that two tables
// are merged key by key in the same way.
void mergeOver(Table& base, const Table& top) {
  for (const auto& [key, value] : top) {
    const auto existing = base.find(key);
    if (existing != base.end() && existing->second.is<Table>() && value.is<Table>()) {
      mergeOver(*existing->second.get<Table>(), *value.get<Table>());
    } else {
      base.insert_or_assign(key, value);
    }
  }
}

// Lower-cases every key below `value`, also inside tables held by arrays. Keys that become equal
// merge when both hold tables; otherwise the later one in byte order wins. With `collisions`, each
// key that meets an earlier one of its table is recorded there by its path as written, `path` being
// that of `value`.
void lowerKeys(Value& value, std::vector<CaseCollision>* collisions = nullptr, const std::string& path = {}) {
  if (Array* array = value.get<Array>()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      lowerKeys((*array)[i], collisions, collisions != nullptr ? fmt::format("{}[{}]", path, i) : std::string());
    }
    return;
  }
  Table* table = value.get<Table>();
  if (table == nullptr) return;
  Table lowered;
  std::map<std::string, std::string> writtenAs;  // the path of the first key of each lower-case form
  for (auto& [key, element] : *table) {
    std::string lowerKey = utils::asciiLower(key);
    std::string keyPath;
    if (collisions != nullptr) {
      keyPath = path.empty() ? tomlKey(key) : path + "." + tomlKey(key);
      const auto [first, isFirst] = writtenAs.try_emplace(lowerKey, keyPath);
      if (!isFirst) collisions->push_back(CaseCollision{first->second, keyPath});
    }
    lowerKeys(element, collisions, keyPath);
    const auto existing = lowered.find(lowerKey);
    if (existing != lowered.end() && existing->second.is<Table>() && element.is<Table>()) {
      mergeOver(*existing->second.get<Table>(), *element.get<Table>());
    } else {
      lowered.insert_or_assign(std::move(lowerKey), std::move(element));
    }
  }
  *table = std::move(lowered);
}

// The outcome of walking one layer: the value found, or none; `shadowed` says that a prefix of the
// key holds a value that is not a table, which hides the key in every lower layer too.
struct Lookup {
  const Value* value = nullptr;
  bool shadowed = false;
};

Lookup walk(const Table& root, const std::vector<std::string>& parts) {
  const Table* table = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto found = table->find(parts[i]);
    if (found == table->end()) return {};
    if (i + 1 == parts.size()) return {&found->second, false};
    table = found->second.get<Table>();
    if (table == nullptr) return {nullptr, true};
  }
  return {};
}

void setIn(Table& root, std::string_view key, Value&& value) {
  const std::vector<std::string> parts = splitKey(key);
  Table* table = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto found = table->find(parts[i]);
    if (found == table->end() || !found->second.is<Table>()) {
      found = table->insert_or_assign(parts[i], Table{}).first;
    }
    table = found->second.get<Table>();
  }
  lowerKeys(value);
  table->insert_or_assign(parts.back(), std::move(value));
}

std::string doubleText(double value) {
  // Shortest text that reads back as the same double: 1.5 gives "1.5", 2.0 gives "2".
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc{}) return {};
  return std::string(buffer.data(), end);
}

std::string valueText(const Value& value) {
  if (const auto* text = value.get<std::string>()) return *text;
  if (const auto* number = value.get<std::int64_t>()) return std::to_string(*number);
  if (const auto* number = value.get<double>()) return doubleText(*number);
  if (const auto* flag = value.get<bool>()) return *flag ? "true" : "false";
  if (const auto* when = value.get<DateTime>()) return when->text;
  return {};
}

template <class T>
DateTime streamed(const T& value) {
  // toml++ writes dates and times in TOML's own form (1979-05-27T07:32:00Z).
  std::ostringstream out;
  out << value;
  return DateTime{out.str()};
}

// The parsed tree in the store's own values. The depth is bounded before parsing, and so is this
// recursion.
Value fromToml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    case toml::node_type::array: {
      Array array;
      array.reserve(node.as_array()->size());
      for (const toml::node& element : *node.as_array()) array.push_back(fromToml(element));
      return array;
    }
    case toml::node_type::table: {
      Table table;
      for (const auto& [key, element] : *node.as_table()) table.emplace(key.str(), fromToml(element));
      return table;
    }
    case toml::node_type::none: break;
  }
  return Table{};  // the parser makes no value without a type
}

std::string envOrEmpty(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces $NAME and ${NAME} by the variable's value. A "$" that starts no reference, and a "${"
// that is never closed, stay as they are.
std::string expandEnv(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out += envOrEmpty(std::string(text.substr(i + 2, close - i - 2)));
      i = close + 1;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && isNameChar(text[end])) ++end;
    if (end == i + 1) {
      out += '$';
      ++i;
      continue;
    }
    out += envOrEmpty(std::string(text.substr(i + 1, end - i - 1)));
    i = end;
  }
  return out;
}

// Whether `path` names something that is not a directory. Any failure of stat (a dangling link, a
// loop, a component that is not searchable) makes the candidate count as absent.
bool isFileCandidate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

void Store::SetConfigName(std::string name) { name_ = std::move(name); }
void Store::SetConfigFile(std::string path) { configFile_ = std::move(path); }

void Store::AddConfigPath(std::string dir) { paths_.push_back(std::move(dir)); }

void Store::SetDefault(std::string_view key, Value value) { setIn(defaults_, key, std::move(value)); }

void Store::Set(std::string_view key, Value value) { setIn(overrides_, key, std::move(value)); }

Status Store::ReadInConfig() {
  fileChosen_.clear();
  if (!configFile_.empty()) return readFileIn(configFile_);
  std::vector<std::string> dirs;
  for (const std::string& path : paths_) {
    ASSIGN_OR_RETURN(std::string dir, expandConfigPath(path));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }

  std::string found;
  for (const std::string& dir : dirs) {
    for (const std::string_view extension : kExtensions) {
      const std::string candidate = utils::joinPath({dir, fmt::format("{}.{}", name_, extension)});
      if (isFileCandidate(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      const std::string candidate = utils::joinPath({dir, name_});
      if (isFileCandidate(candidate)) found = candidate;
    }
    if (!found.empty()) break;
  }

  if (found.empty()) {
    std::string list;
    for (const std::string& dir : dirs) {
      if (!list.empty()) list += ' ';
      list += dir;
    }
    return fail(
        Error(fmt::format("Config File {} Not Found in {}", utils::quote(name_), utils::quote("[" + list + "]")),
              ErrorKind::NotFound));
  }

  return readFileIn(found);
}

Status Store::readFileIn(const std::string& found) {
  fileChosen_ = found;
  ASSIGN_OR_RETURN(const std::optional<std::string> read, utils::readRegularFile(found, kMaxTomlBytes));
  if (!read) return failf("{}: TOML file larger than {} bytes", found, kMaxTomlBytes);
  const std::string& text = *read;
  // Checked before parsing: the parser, lowerKeys and mergeOver recurse once per level.
  if (TomlNestingDepth(text, kMaxTomlDepth) > kMaxTomlDepth) {
    return failf("{}: TOML nesting deeper than {} levels", found, kMaxTomlDepth);
  }
  Value parsed = Table{};
  try {
    parsed = fromToml(toml::parse(text, std::string_view(found)));
  } catch (const toml::parse_error& e) {
    return failf("While parsing config: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                 e.description());
  }
  std::vector<CaseCollision> collisions;
  lowerKeys(parsed, &collisions);
  file_ = std::move(*parsed.get<Table>());
  caseCollisions_ = std::move(collisions);
  fileUsed_ = found;
  return {};
}

const Value* Store::find(std::string_view key) const {
  const std::vector<std::string> parts = splitKey(key);
  for (const Table* layer : {&overrides_, &file_, &defaults_}) {
    const Lookup lookup = walk(*layer, parts);
    if (lookup.value != nullptr) return lookup.value;
    if (lookup.shadowed) return nullptr;
  }
  return nullptr;
}

bool Store::IsSet(std::string_view key) const { return find(key) != nullptr; }

std::string Store::GetString(std::string_view key) const {
  const Value* value = find(key);
  return value != nullptr ? valueText(*value) : std::string();
}

std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) return {};
  if (const Array* array = value->get<Array>()) {
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const Value& element : *array) out.push_back(valueText(element));
    return out;
  }
  if (const std::string* text = value->get<std::string>()) {
    std::vector<std::string> out;
    for (const std::string_view word : utils::splitFields(*text)) out.emplace_back(word);
    return out;
  }
  if (value->is<Table>()) return {};
  return {valueText(*value)};
}

Table Store::GetTable(std::string_view key) const {
  const std::vector<std::string> parts = splitKey(key);
  // Collect the tables under the key from the top layer down, stopping at the first layer that
  // holds anything else there: a value that is not a table hides the tables beneath it.
  std::vector<const Table*> tables;
  for (const Table* layer : {&overrides_, &file_, &defaults_}) {
    const Lookup lookup = walk(*layer, parts);
    if (lookup.shadowed) break;
    if (lookup.value == nullptr) continue;
    if (!lookup.value->is<Table>()) break;
    tables.push_back(lookup.value->get<Table>());
  }
  Table merged;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) mergeOver(merged, **it);
  return merged;
}

Table Store::AllSettings() const {
  Table merged;
  for (const Table* layer : {&defaults_, &file_, &overrides_}) mergeOver(merged, *layer);
  return merged;
}

Result<std::string> expandConfigPath(std::string_view dir) {
  std::string expanded(dir);
  if (expanded == "$HOME" || expanded.starts_with("$HOME/")) {
    expanded = envOrEmpty("HOME") + expanded.substr(std::string_view("$HOME").size());
  }
  expanded = expandEnv(expanded);
  if (expanded.starts_with('/')) return utils::cleanPath(expanded);
  ASSIGN_OR_RETURN(const std::string cwd, utils::currentDir());
  return utils::ResolvePath(cwd, expanded);
}

std::string ConfigDir() {
  const std::string dir = envOrEmpty("KOLV_CONFIG_DIR");
  return dir.empty() ? "/etc/kolv" : dir;
}

void addDefaults(Store& store) {
  store.SetDefault("daemon.socket", "/var/run/kolv.sock");
  store.SetDefault("daemon.pid", "/var/run/kolv.pid");
  store.SetDefault("daemon.log", "/var/log/kolv.log");
  store.SetDefault("daemon.skip-tls", false);
  store.SetDefault("daemon.socket-mode", std::int64_t{0660});
  store.SetDefault("daemon.sysroot", "/");
  store.SetDefault("daemon.installed-db", "/var/lib/kolv/installed.db");
  store.SetDefault("daemon.cache-dir", "/var/cache/kolv");
  store.SetDefault("cli.daemon-start", false);
}

Result<std::shared_ptr<Store>> GetConfigManager() {
  const logger::Logger log = logger::NewLogger("common", "config.GetConfigManager");
  auto store = std::make_shared<Store>();
  store->SetConfigName("config");
  store->AddConfigPath(ConfigDir());
  addDefaults(*store);
  if (Status status = store->ReadInConfig(); !status) {
    if (status.error().isNotFound()) {
      log.Info("Config file not found");
      return store;
    }
    log.VerboseError("Config file found but another error occurred");
    return fail(std::move(status).error());
  }
  return store;
}

}  // namespace kolv::config
