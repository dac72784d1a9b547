/*
 * Maps the architecture names users, toolchains and the compiler give onto one canonical set.
 * Normalize trims and lower-cases a name, looks it up in kAliases, and for a target triple retries
 * with the part before the first dash. IsKnown tests that result against kKnown. Current tries
 * $KOLV_ARCH, then the compiled-in KOLV_BUILD_ARCH, then the compiler's target through
 * kHostArches.
 */
#include "common/arch/arch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "common/utils/text.hpp"

#ifndef KOLV_BUILD_ARCH
// Empty unless the build defines it, so Current skips this step by default.
#define KOLV_BUILD_ARCH ""
#endif

namespace kolv::arch {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Canonical names also map to themselves, so a triple head such as "aarch64" resolves without a
// separate check.
constexpr std::array<Pair, 25> kAliases{{
    {"x86-64", "x86_64"},   {"x8664", "x86_64"},    {"amd64", "x86_64"}, {"i386", "i686"},     {"i486", "i686"},
    {"i586", "i686"},       {"i686", "i686"},       {"x86", "i686"},     {"arm64", "aarch64"}, {"armv8", "aarch64"},
    {"armv8l", "aarch64"},  {"aarch64", "aarch64"}, {"armv7", "armv7h"}, {"armv7l", "armv7h"}, {"armv7h", "armv7h"},
    {"armhf", "armv7h"},    {"arm", "armv7h"},      {"armv6", "armv6h"}, {"armv6l", "armv6h"}, {"armv6h", "armv6h"},
    {"riscv64", "riscv64"}, {"rv64", "riscv64"},    {"any", "any"},      {"noarch", "any"},    {"all", "any"},
}};

// The keys are exactly what compiledFor returns, except "unknown", which FromHostArch passes on
// lower-cased.
constexpr std::array<Pair, 5> kHostArches{{
    {"amd64", "x86_64"},
    {"386", "i686"},
    {"arm64", "aarch64"},
    {"arm", "armv7h"},
    {"riscv64", "riscv64"},
}};

constexpr std::array<std::string_view, 7> kKnown{"x86_64", "i686", "aarch64", "armv7h", "armv6h", "riscv64", "any"};

// Returns a pointer into the static table, valid for the whole program, or null when `key` is
// absent.
template <std::size_t N>
const std::string_view* lookup(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return &to;
  }
  return nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower from receiving a negative value for bytes above
  // 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The compiler's own target, in the short identifiers of the host table.
constexpr std::string_view compiledFor() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

std::string Normalize(std::string_view name) {
  const std::string key = lower(utils::trimSpace(name));
  if (key.empty()) return "";
  // Whole-name lookup comes first: "x86-64" matches here and becomes x86_64, where splitting at
  // the dash would give "x86" and so i686.
  if (const auto* canonical = lookup(kAliases, key)) return std::string(*canonical);
  const std::size_t dash = key.find('-');
  if (dash == std::string::npos) return key;
  const std::string head = key.substr(0, dash);
  if (const auto* canonical = lookup(kAliases, head)) return std::string(*canonical);
  // An unknown head is returned as is: "sparc-linux" gives "sparc", which IsKnown then rejects.
  return head;
}

bool IsKnown(std::string_view name) { return std::ranges::find(kKnown, Normalize(name)) != kKnown.end(); }

std::string FromHostArch(std::string_view identifier) {
  if (const auto* canonical = lookup(kHostArches, identifier)) return std::string(*canonical);
  return lower(identifier);
}

std::string Current() {
  // A set but empty KOLV_ARCH falls through to the next source.
  if (const char* fromEnv = std::getenv("KOLV_ARCH"); fromEnv != nullptr && *fromEnv != '\0') {
    return Normalize(fromEnv);
  }
  constexpr std::string_view buildArch = KOLV_BUILD_ARCH;
  if (!buildArch.empty()) return Normalize(buildArch);
  return FromHostArch(compiledFor());
}

}  // namespace kolv::arch
