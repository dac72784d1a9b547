// What the TOML fuzz targets (manifest, recipe) share: a scratch directory for the files they hand to
// the configuration store, the comparison of parsed trees, the checks every read must pass, and, in
// libFuzzer builds, a default input size large enough to nest past the store's bound.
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

// Equality of two parsed trees, value by value. Floats must match bit for bit, so that a sign of zero
// or a last digit lost in writing shows; NaNs are equal whatever their sign and payload, since "nan" is
// all the text form can say about them portably.
bool sameNode(const toml::node& a, const toml::node& b);

inline bool sameTable(const toml::table& a, const toml::table& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const toml::node* other = b.get(key.str());
    if (other == nullptr || !sameNode(value, *other)) return false;
  }
  return true;
}

inline bool sameNode(const toml::node& a, const toml::node& b) {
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
