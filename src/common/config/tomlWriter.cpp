/*
 * Turns a Table into TOML text. tomlText starts writeTable at the root with an empty path, and
 * writeTable writes each table's plain entries as "key = value" lines. It then recurses into each
 * sub-table under a dotted "[path]" header. Values go through valueText, which writes arrays on
 * one line and turns any table inside an array into an inline table. Every key and string passes
 * through tomlKey or tomlString, which pick the bare, single-quoted or escaped double-quoted form.
 */
#include "common/config/tomlWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/core.h>

namespace kolv::config {

namespace {

// Control characters a literal (single-quoted) string cannot hold; tab is allowed there.
bool needsEscape(unsigned char c) {
  // The single quote is counted too, since a literal string cannot hold its own closing quote.
  return c == '\'' || c == '\r' || c == '\n' || (c < 0x20 && c != '\t') || c == 0x7F;
}

bool isBareKeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string escapedString(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u00{:02X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string floatText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Without a point or an exponent the text would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string valueText(const Value& value);

std::string inlineTable(const Table& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    out += first ? "" : ", ";
    first = false;
    out += tomlKey(key) + " = " + valueText(value);
  }
  return out + "}";
}

std::string valueText(const Value& value) {
  if (const auto* s = value.get<std::string>()) return tomlString(*s);
  if (const auto* i = value.get<std::int64_t>()) return std::to_string(*i);
  if (const auto* f = value.get<double>()) return floatText(*f);
  if (const auto* b = value.get<bool>()) return *b ? "true" : "false";
  if (const auto* a = value.get<Array>()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      out += valueText((*a)[i]);
    }
    return out + "]";
  }
  if (const auto* t = value.get<Table>()) return inlineTable(*t);
  // Dates and times are kept in their TOML form.
  return value.get<DateTime>()->text;
}

void writeTable(std::string& out, const Table& table, const std::string& path) {
  if (!path.empty()) out += "[" + path + "]\n";
  bool hasPlain = false;
  for (const auto& [key, value] : table) {
    if (value.is<Table>()) continue;
    out += tomlKey(key) + " = " + valueText(value) + "\n";
    hasPlain = true;
  }
  bool firstSub = true;
  for (const auto& [key, value] : table) {
    if (!value.is<Table>()) continue;
    // With no plain entries, the first sub-table follows its parent's header directly: "[a]" then
    // "[a.b]" with no empty line between.
    if (hasPlain || !firstSub) out += "\n";
    firstSub = false;
    // Each part is quoted on its own, so the key "x y" under "a" gives "a.'x y'".
    const std::string name = path.empty() ? tomlKey(key) : path + "." + tomlKey(key);
    writeTable(out, *value.get<Table>(), name);
  }
}

// A literal string: the text between single quotes, with nothing escaped.
std::string literalString(std::string_view text) { return fmt::format("'{}'", text); }

}  // namespace

std::string tomlKey(std::string_view key) {
  // A bare key cannot be empty, so the empty key is written as an empty literal string.
  if (key.empty()) return "''";
  bool bare = true;
  bool escape = false;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    bare = bare && isBareKeyChar(c);
    escape = escape || needsEscape(c);
  }
  if (bare) return std::string(key);
  // For example, "a b" gives 'a b', while "it's" needs double quotes, since it holds a single
  // quote.
  return escape ? escapedString(key) : literalString(key);
}

std::string tomlString(std::string_view value) {
  for (const char ch : value) {
    if (needsEscape(static_cast<unsigned char>(ch))) return escapedString(value);
  }
  return literalString(value);
}

std::string tomlText(const Table& table) {
  std::string out;
  writeTable(out, table, "");
  return out;
}

}  // namespace kolv::config
