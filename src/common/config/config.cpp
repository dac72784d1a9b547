// The configuration store and the loading of the system configuration. Each layer is a toml::table
// whose keys are all lower case, so a lookup only lower-cases the key it is given; a higher layer
// shadows a lower one key by key, and tables under the same key are merged.
#include "common/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "common/config/tomlDepth.hpp"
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

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  const std::string lower = asciiLower(key);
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
void mergeOver(toml::table& base, const toml::table& top) {
  for (const auto& [key, value] : top) {
    toml::node* existing = base.get(key.str());
    if (existing != nullptr && existing->is_table() && value.is_table()) {
      mergeOver(*existing->as_table(), *value.as_table());
    } else {
      base.insert_or_assign(key.str(), value);
    }
  }
}

// Lower-cases every key below `node`, also inside tables held by arrays. Keys that become equal
// merge when both hold tables; otherwise the later one in byte order wins.
void lowerKeys(toml::node& node) {
  if (toml::array* array = node.as_array()) {
    for (toml::node& element : *array) lowerKeys(element);
    return;
  }
  toml::table* table = node.as_table();
  if (table == nullptr) return;
  toml::table lowered;
  for (auto&& [key, value] : *table) {
    lowerKeys(value);
    const std::string lowerKey = asciiLower(key.str());
    toml::node* existing = lowered.get(lowerKey);
    if (existing != nullptr && existing->is_table() && value.is_table()) {
      mergeOver(*existing->as_table(), *value.as_table());
    } else {
      lowered.insert_or_assign(lowerKey, std::move(value));
    }
  }
  *table = std::move(lowered);
}

// The outcome of walking one layer: the node found, or none; `shadowed` says that a prefix of the
// key holds a value that is not a table, which hides the key in every lower layer too.
struct Lookup {
  const toml::node* node = nullptr;
  bool shadowed = false;
};

Lookup walk(const toml::table& root, const std::vector<std::string>& parts) {
  const toml::table* table = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const toml::node* node = table->get(parts[i]);
    if (node == nullptr) return {};
    if (i + 1 == parts.size()) return {node, false};
    table = node->as_table();
    if (table == nullptr) return {nullptr, true};
  }
  return {};
}

void setIn(toml::table& root, std::string_view key, toml::node&& value) {
  const std::vector<std::string> parts = splitKey(key);
  toml::table* table = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* node = table->get(parts[i]);
    if (node == nullptr || !node->is_table()) {
      table->insert_or_assign(parts[i], toml::table{});
      node = table->get(parts[i]);
    }
    table = node->as_table();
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

template <class T>
std::string streamed(const T& value) {
  // toml++ writes dates and times in TOML's own form (1979-05-27T07:32:00Z).
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string nodeText(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return doubleText(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    default: return {};
  }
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

void Store::SetDefault(std::string_view key, toml::node&& value) { setIn(defaults_, key, std::move(value)); }

void Store::Set(std::string_view key, toml::node&& value) { setIn(overrides_, key, std::move(value)); }

Status Store::ReadInConfig() {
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
  ASSIGN_OR_RETURN(const std::optional<std::string> read, utils::readRegularFile(found, kMaxTomlBytes));
  if (!read) return failf("{}: TOML file larger than {} bytes", found, kMaxTomlBytes);
  const std::string& text = *read;
  // Checked before parsing: the parser, lowerKeys and mergeOver recurse once per level.
  if (TomlNestingDepth(text, kMaxTomlDepth) > kMaxTomlDepth) {
    return failf("{}: TOML nesting deeper than {} levels", found, kMaxTomlDepth);
  }
  toml::table table;
  try {
    table = toml::parse(text, std::string_view(found));
  } catch (const toml::parse_error& e) {
    return failf("While parsing config: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                 e.description());
  }
  lowerKeys(table);
  file_ = std::move(table);
  fileUsed_ = found;
  return {};
}

const toml::node* Store::find(std::string_view key) const {
  const std::vector<std::string> parts = splitKey(key);
  for (const toml::table* layer : {&overrides_, &file_, &defaults_}) {
    const Lookup lookup = walk(*layer, parts);
    if (lookup.node != nullptr) return lookup.node;
    if (lookup.shadowed) return nullptr;
  }
  return nullptr;
}

bool Store::IsSet(std::string_view key) const { return find(key) != nullptr; }

std::string Store::GetString(std::string_view key) const {
  const toml::node* node = find(key);
  return node != nullptr ? nodeText(*node) : std::string();
}

std::vector<std::string> Store::GetStringSlice(std::string_view key) const {
  const toml::node* node = find(key);
  if (node == nullptr) return {};
  if (const toml::array* array = node->as_array()) {
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const toml::node& element : *array) out.push_back(nodeText(element));
    return out;
  }
  if (const toml::value<std::string>* text = node->as_string()) {
    std::vector<std::string> out;
    for (const std::string_view word : utils::splitFields(text->get())) out.emplace_back(word);
    return out;
  }
  if (node->is_table()) return {};
  return {nodeText(*node)};
}

toml::table Store::GetTable(std::string_view key) const {
  const std::vector<std::string> parts = splitKey(key);
  // Collect the tables under the key from the top layer down, stopping at the first layer that
  // holds anything else there: a value that is not a table hides the tables beneath it.
  std::vector<const toml::table*> tables;
  for (const toml::table* layer : {&overrides_, &file_, &defaults_}) {
    const Lookup lookup = walk(*layer, parts);
    if (lookup.shadowed) break;
    if (lookup.node == nullptr) continue;
    if (!lookup.node->is_table()) break;
    tables.push_back(lookup.node->as_table());
  }
  toml::table merged;
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) mergeOver(merged, **it);
  return merged;
}

toml::table Store::AllSettings() const {
  toml::table merged;
  for (const toml::table* layer : {&defaults_, &file_, &overrides_}) mergeOver(merged, *layer);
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
  store.SetDefault("daemon.socket", toml::value<std::string>("/var/run/kolv.sock"));
  store.SetDefault("daemon.pid", toml::value<std::string>("/var/run/kolv.pid"));
  store.SetDefault("daemon.log", toml::value<std::string>("/var/log/kolv.log"));
  store.SetDefault("daemon.skip-tls", toml::value<bool>(false));
  store.SetDefault("daemon.socket-mode", toml::value<std::int64_t>(0660));
  store.SetDefault("daemon.sysroot", toml::value<std::string>("/"));
  store.SetDefault("daemon.installed-db", toml::value<std::string>("/var/lib/kolv/installed.db"));
  store.SetDefault("daemon.cache-dir", toml::value<std::string>("/var/cache/kolv"));
  store.SetDefault("cli.daemon-start", toml::value<bool>(false));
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
