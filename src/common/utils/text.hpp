// White space in the Unicode sense, for the few places that read text by hand: key files, single-text
// lists in the configuration and SOURCE_DATE_EPOCH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolv::utils {

// Whether a code point is white space: tab to carriage return, space, and the space characters
// beyond ASCII.
bool isSpace(char32_t rune);

// Splits UTF-8 text at runs of white space; bytes that are not valid UTF-8 stay inside their field.
std::vector<std::string_view> splitFields(std::string_view text);

// Removes white space from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view text);

// Returns `text` with the ASCII letters A to Z in lower case and every other byte as it is: how
// configuration keys and SQLite identifiers compare.
std::string asciiLower(std::string_view text);

}  // namespace kolv::utils
