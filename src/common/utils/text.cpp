/*
 * Walks UTF-8 text one decoded rune at a time and tests each rune with isSpace. splitFields and
 * trimSpace return views into the caller's text, so that text must outlive them, while asciiLower
 * returns a copy.
 */
#include "common/utils/text.hpp"

#include <algorithm>

#include "common/utils/quote.hpp"

namespace kolv::utils {

bool isSpace(char32_t r) {
  // The range from tab to carriage return covers tab, line feed, vertical tab, form feed and
  // carriage return.
  return r == U' ' || (r >= U'\t' && r <= U'\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  // start is the byte offset where the current field began, or npos between fields; for "a  b" the
  // fields start at 0 and 3.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Invalid UTF-8 decodes as one replacement character per byte, which is not white space.
    const DecodedRune decoded = decodeRune(text.substr(pos));
    if (isSpace(decoded.rune)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += decoded.length;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string_view trimSpace(std::string_view text) {
  // begin starts past the end and end at 0, so empty or all-space text leaves begin >= end and
  // gives an empty view; " ab " gives begin 1 and end 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune decoded = decodeRune(text.substr(pos));
    if (!isSpace(decoded.rune)) {
      begin = std::min(begin, pos);
      end = pos + decoded.length;
    }
    pos += decoded.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kolv::utils
