// What the TOML fuzz targets (manifest, recipe) share: a scratch directory for the files they hand to
// the configuration store, the parser's tree in the store's values and the comparison of trees, the
// checks every read must pass, and, in libFuzzer builds, a default input size large enough to nest
// past the store's bound.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "common/config/config.hpp"
#include "common/config/tomlDepth.hpp"

namespace kolv::fuzz {

[[noreturn]] inline void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "toml fuzz: %s%s%.*s\n", what, detail.empty() ? "" : ":\n", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A directory made once per process for the files handed to the store, removed with them at exit.
inline const std::string& scratchDir() {
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolv-toml-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp", pattern);
    return pattern;
  }();
  // Registered after `root` is made, so it runs before `root` is destroyed.
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ignored;
                                      std::filesystem::remove_all(root, ignored);
                                    }) == 0;
  (void)removedAtExit;
  return root;
}

inline void writeInput(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open", path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) die("write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The parser's tree in the store's values, written apart from the store's own conversion so that it
// can check it. Dates and times become their TOML text, as the parser prints them.
inline config::Value fromToml(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    config::Table out;
    for (const auto& [key, value] : *table) out.emplace(key.str(), fromToml(value));
    return out;
  }
  if (const auto* array = node.as_array()) {
    config::Array out;
    for (const toml::node& element : *array) out.push_back(fromToml(element));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* number = node.as_integer()) return number->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  std::ostringstream text;
  node.visit([&text](const auto& value) { text << value; });
  return config::DateTime{text.str()};
}

inline config::Table fromToml(const toml::table& table) {
  return *fromToml(static_cast<const toml::node&>(table)).get<config::Table>();
}

// Equality of two trees, value by value. Floats must match bit for bit, so that a sign of zero or a
// last digit lost in writing shows; NaNs are equal whatever their sign and payload, since "nan" is all
// the text form can say about them portably.
bool sameValue(const config::Value& a, const config::Value& b);

inline bool sameTable(const config::Table& a, const config::Table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const auto other = b.find(key);
    if (other == b.end() || !sameValue(value, other->second)) return false;
  }
  return true;
}

inline bool sameValue(const config::Value& a, const config::Value& b) {
  if (const auto* ta = a.get<config::Table>()) return b.is<config::Table>() && sameTable(*ta, *b.get<config::Table>());
  if (const auto* aa = a.get<config::Array>()) {
    const auto* ab = b.get<config::Array>();
    if (ab == nullptr || aa->size() != ab->size()) return false;
    for (std::size_t i = 0; i < aa->size(); ++i) {
      if (!sameValue((*aa)[i], (*ab)[i])) return false;
    }
    return true;
  }
  if (const auto* fa = a.get<double>()) {
    const auto* fb = b.get<double>();
    if (fb == nullptr) return false;
    if (std::isnan(*fa) || std::isnan(*fb)) return std::isnan(*fa) && std::isnan(*fb);
    return std::bit_cast<std::uint64_t>(*fa) == std::bit_cast<std::uint64_t>(*fb);
  }
  return a == b;
}

// The value under a dotted key, one table per dot, or nullptr.
inline const config::Value* atPath(const config::Table& root, std::string_view key) {
  const config::Table* table = &root;
  for (;;) {
    const std::size_t dot = key.find('.');
    const auto found = table->find(key.substr(0, dot));
    if (found == table->end()) return nullptr;
    if (dot == std::string_view::npos) return &found->second;
    table = found->second.get<config::Table>();
    if (table == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

// The depth of a parsed tree as TomlNestingDepth counts written text: a key is one level, an array
// one more, empty or not.
inline std::size_t treeDepth(const toml::node& node) {
  std::size_t deepest = 0;
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) deepest = std::max(deepest, 1 + treeDepth(value));
  } else if (const toml::array* array = node.as_array()) {
    deepest = 1;
    for (const toml::node& element : *array) deepest = std::max(deepest, 1 + treeDepth(element));
  }
  return deepest;
}

// Checks what the store did with the file at `path` holding `text`. A refusal must be one the store
// documents and match the file (too large, too deep, or a parse error). An accepted file must be
// within the bounds, and the scan's count must agree with the tree the parser builds: never more
// levels than the tree has (that would refuse valid files) and never less than half (that would let
// a deep file through). Returns whether the file was read.
inline bool checkRead(const Status& status, const std::string& path, std::string_view text) {
  using config::kMaxTomlBytes;
  using config::kMaxTomlDepth;
  const std::size_t written = config::TomlNestingDepth(text, kMaxTomlDepth);
  if (!status) {
    const std::string& message = status.error().message();
    if (message == path + ": TOML file larger than " + std::to_string(kMaxTomlBytes) + " bytes") {
      if (text.size() <= kMaxTomlBytes) die("small file refused as too large", message);
    } else if (message == path + ": TOML nesting deeper than " + std::to_string(kMaxTomlDepth) + " levels") {
      if (text.size() > kMaxTomlBytes || written <= kMaxTomlDepth) die("shallow file refused as too deep", message);
    } else if (message.starts_with("While parsing config: ")) {
      if (text.size() > kMaxTomlBytes || written > kMaxTomlDepth) die("file outside the bounds was parsed", message);
    } else {
      die("unexpected error", message);
    }
    return false;
  }
  if (text.size() > kMaxTomlBytes || written > kMaxTomlDepth) die("file outside the bounds was read");
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error& e) {
    die("the store read a file the parser refuses", e.description());
  }
  const std::size_t tree = treeDepth(parsed);
  if (written > tree || tree > 2 * written) {
    die("nesting count disagrees with the tree",
        "counted " + std::to_string(written) + ", tree " + std::to_string(tree));
  }
  return true;
}

}  // namespace kolv::fuzz

#ifdef KOLV_LIBFUZZER
// libFuzzer caps inputs at its largest seed or 4096 bytes unless -max_len says otherwise; nesting past
// the store's bound takes more than that once keys are longer than a letter, so these targets default
// to 1 MiB, the largest file the store reads.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return 0;
  }
  static std::vector<char*> args;
  static char maxLen[] = "-max_len=1048576";
  args.assign(*argv, *argv + *argc);
  args.push_back(maxLen);
  args.push_back(nullptr);
  *argv = args.data();
  *argc += 1;
  return 0;
}
#endif
