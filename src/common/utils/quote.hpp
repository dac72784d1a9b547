// Renders values the way messages show them: a text in double quotes with escapes, one character in
// single quotes, and a file mode as a ten-character string such as -rw-r--r--.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kolv::utils {

// Returns `text` in double quotes; the quote, the backslash and non-printable characters are escaped,
// and each byte that is not valid UTF-8 is written as \x and two hex digits.
std::string quote(std::string_view text);

// Returns `text` escaped as quote() escapes it, without the quotes and leaving the double quote as it
// is: the backslash and non-printable characters (tab and line feed among them) come out as escapes,
// so the result always fits on one line and one tab-separated field.
std::string escape(std::string_view text);

// Returns `text` with only the characters that do not print escaped as escape() writes them,
// leaving the backslash and the quote alone: it keeps a message whose values are already quoted as
// it is, and puts a raw value some message holds (a path with a line feed) on one line.
std::string escapeUnprintable(std::string_view text);

// Returns one Unicode code point in single quotes, escaped like quote() but for the single quote.
std::string quoteRune(char32_t rune);

// Decodes the UTF-8 character at the start of `text`. An invalid or truncated sequence yields
// U+FFFD with a length of 1, so a walk never skips a byte.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune decodeRune(std::string_view text);

// Whether `text` is valid UTF-8 throughout.
bool isUtf8(std::string_view text);

// Whether a code point is shown as itself in quoted output.
bool isPrintable(char32_t rune);

// Returns a mode in the ten-character form: file-type letters (d, L, D, p, S, u, g, c, t), or "-"
// when there are none, followed by rwx for owner, group and others with "-" for each bit not set.
// `mode` is a POSIX st_mode value (type bits and permission bits).
std::string modeString(std::uint32_t mode);

}  // namespace kolv::utils
