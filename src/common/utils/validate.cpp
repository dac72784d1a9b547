/*
 * Checks a name in order: empty, longer than 128 bytes, any rune outside ASCII letters, digits and
 * + - . _, then a punctuation first byte. Each failure message quotes at most 64 bytes of the
 * name.
 */
#include "common/utils/validate.hpp"

#include <string>

#include <fmt/core.h>

#include "common/utils/quote.hpp"

namespace kolv::utils {

namespace {

constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kShownNameBytes = 64;

bool isNameRune(char32_t r) {
  return (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9') || r == U'+' || r == U'-' ||
         r == U'.' || r == U'_';
}

// Messages show at most 64 bytes of a name, cut even inside a multi-byte character.
std::string truncate(std::string_view name) {
  // A 100-byte name shows as its first 64 bytes followed by "...".
  if (name.size() <= kShownNameBytes) return std::string(name);
  return std::string(name.substr(0, kShownNameBytes)) + "...";
}

}  // namespace

Status ValidateName(std::string_view name) {
  if (name.empty()) return failf("name must not be empty");
  if (name.size() > kMaxNameBytes) {
    return failf("name {} exceeds {} characters", quote(truncate(name)), kMaxNameBytes);
  }
  for (std::string_view rest = name; !rest.empty();) {
    // Any non-ASCII or invalid byte fails here at its first rune, so the check below only ever
    // sees ASCII.
    const auto [rune, length] = decodeRune(rest);
    if (!isNameRune(rune)) {
      return failf("name {} contains disallowed character {}", quote(truncate(name)), quoteRune(rune));
    }
    rest.remove_prefix(length);
  }
  const char first = name.front();
  // A name that passes the loop is ASCII, so its first byte is its first character; "-x" is
  // refused here, "x-" is not.
  if (first == '+' || first == '-' || first == '.' || first == '_') {
    return failf("name {} must not start with {}", quote(truncate(name)), quoteRune(static_cast<char32_t>(first)));
  }
  return {};
}

}  // namespace kolv::utils
