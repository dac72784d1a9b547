// Quoting for messages. Printability follows Unicode's general categories closely enough for the
// names and paths that appear in messages: controls, format characters, non-ASCII spaces, private-use
// characters and noncharacters are escaped; every other character is shown as itself.
#include "common/utils/quote.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

namespace kolv::utils {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Appends the escaped form of one code point; `quoteChar` is the delimiter that must be escaped, and
// the backslash is escaped unless `quoteChar` is NUL.
void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  if (quoteChar != '\0' && (r == static_cast<char32_t>(quoteChar) || r == U'\\')) {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  if (text.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t length = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() < length) return {kReplacement, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
  if (rune < minimum || (rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) return {kReplacement, 1};
  return {rune, length};
}

bool isUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune decoded = decodeRune(text);
    if (decoded.rune == 0xFFFD && decoded.length == 1) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and zero-width characters
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators and bidi embeddings
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xxFFFE and U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  return r <= 0x10FFFF;
}

namespace {

// Appends `text` escaped; `quoteChar` is the delimiter that must be escaped (the backslash: none;
// NUL: not even the backslash).
void appendEscapedText(std::string& out, std::string_view text, char quoteChar) {
  while (!text.empty()) {
    const auto [rune, length] = decodeRune(text);
    if (rune == kReplacement && length == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      appendEscaped(out, rune, quoteChar);
    }
    text.remove_prefix(length);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  appendEscapedText(out, text, '"');
  out += '"';
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedText(out, text, '\\');
  return out;
}

std::string escapeUnprintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedText(out, text, '\0');
  return out;
}

std::string quoteRune(char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacement;
  std::string out = "'";
  appendEscaped(out, rune, '\'');
  out += '\'';
  return out;
}

std::string modeString(std::uint32_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR: out += 'd'; break;
    case S_IFLNK: out += 'L'; break;
    case S_IFBLK: out += 'D'; break;
    case S_IFIFO: out += 'p'; break;
    case S_IFSOCK: out += 'S'; break;
    case S_IFCHR: out += 'D'; break;
    default: break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) {
    out += (mode & (1U << bit)) ? kRwx[8 - bit] : '-';
  }
  return out;
}

}  // namespace kolv::utils
