// Base64 with the standard alphabet and "=" padding, for key material in key files and the signature
// line. The decoder is strict about layout (padding required, nothing after it, no line breaks) but,
// like most decoders, ignores the bits of the last character that carry no data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::signing {

// Returns the base64 form of `data`, padded to a multiple of four characters.
std::string base64Encode(std::span<const std::uint8_t> data);

// Decodes `text`; fails with "illegal base64 data at input byte N", N being the zero-based offset of
// the first character that cannot be accepted: a character outside the alphabet, a misplaced "=", the
// first character after the padding, the start of a final group that is cut short, or the end of the
// input where a second "=" is missing.
Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace kolv::signing
