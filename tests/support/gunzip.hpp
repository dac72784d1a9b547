// Decompresses one whole gzip member with zlib's inflate, which checks the CRC-32 and length
// trailer, so tests compare archives by their tar stream rather than by compressed bytes.
#pragma once

#include <string>
#include <string_view>

namespace kolv::testing {

// Returns the decompressed data; fails the test if `gz` is not exactly one valid gzip member.
std::string gunzip(std::string_view gz);

}  // namespace kolv::testing
