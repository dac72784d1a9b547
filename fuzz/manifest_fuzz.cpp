// Fuzz target for package manifests: the input is written to a file and read by the configuration
// store, as the repository reads KOLVPACKAGE.toml. Reading must fail by returning an error, never by
// throwing; when it succeeds, the keys the repository reads are looked up, and every setting is written
// out as TOML text, which must parse back to the same table and be written again as the same text.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/config/config.hpp"
#include "common/config/tomlWriter.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "manifest_fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ":\n", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string makeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolv-manifest-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp", pattern);
  return pattern;
}

const std::string& manifestPath() {
  static const std::string root = makeRoot();
  static const std::string path = root + "/KOLVPACKAGE.toml";
  static const bool removedAtExit = std::atexit([] {
                                      ::unlink(manifestPath().c_str());
                                      ::rmdir(root.c_str());
                                    }) == 0;
  (void)removedAtExit;
  return path;
}

void writeInput(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("open", path);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) die("write", path);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Equality of two parsed trees, value by value. Floats must match bit for bit, so that a sign of zero
// or a last digit lost in writing shows; NaNs are equal whatever their sign and payload, since "nan" is
// all the text form can say about them portably.
bool sameNode(const toml::node& a, const toml::node& b);

bool sameTable(const toml::table& a, const toml::table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const toml::node* other = b.get(key.str());
    if (other == nullptr || !sameNode(value, *other)) return false;
  }
  return true;
}

bool sameNode(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  if (const auto* ta = a.as_table()) return sameTable(*ta, *b.as_table());
  if (const auto* aa = a.as_array()) {
    const toml::array& ab = *b.as_array();
    if (aa->size() != ab.size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!sameNode(*aa->get(i), *ab.get(i))) return false;
    }
    return true;
  }
  if (const auto* fa = a.as_floating_point()) {
    const double x = fa->get();
    const double y = b.as_floating_point()->get();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  if (const auto* sa = a.as_string()) return sa->get() == b.as_string()->get();
  if (const auto* ia = a.as_integer()) return ia->get() == b.as_integer()->get();
  if (const auto* ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
  if (const auto* da = a.as_date()) return da->get() == b.as_date()->get();
  if (const auto* ha = a.as_time()) return ha->get() == b.as_time()->get();
  if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
  return false;
}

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
  const std::string& path = manifestPath();
  writeInput(path, data, size);
  kolv::config::Store store;
  store.SetConfigFile(path);
  kolv::Status status;
  try {
    status = store.ReadInConfig();
  } catch (const std::exception& e) {
    die("ReadInConfig threw", e.what());
  }
  const toml::table all = store.AllSettings();
  if (!status) {
    // On failure the store keeps what it held: nothing.
    if (!all.empty() || !store.ConfigFileUsed().empty()) die("failed read left settings behind");
    if (!status.error().message().starts_with("While parsing config: "))
      die("unexpected error", status.error().message());
    return 0;
  }
  if (store.ConfigFileUsed() != path) die("ConfigFileUsed", store.ConfigFileUsed());
  checkLowerKeys(all);
  checkLookups(store, all);
  checkWriter(all);
  return 0;
}
