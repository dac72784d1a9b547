// Encoding of tar entry headers. An entry is written as a plain ustar block whenever its values fit
// that format; otherwise a pax extended header carries the values that do not fit, followed by a
// ustar block holding what does. No other tar extension is ever produced.
#pragma once

#include <cstdint>
#include <string>

#include "common/tarUtils/ustar.hpp"

namespace kolv::tarutils {

enum class EntryType : char {
  Regular = '0',
  Symlink = '2',
  Directory = '5',
};

struct TarHeader {
  std::string name;      // relative path; a directory's ends in "/"
  std::string linkName;  // a symbolic link's target text, else empty
  EntryType type = EntryType::Regular;
  std::uint32_t mode = 0;  // permission bits plus setuid, setgid and sticky
  std::int64_t size = 0;   // content bytes that follow the header; 0 unless regular
  std::int64_t mtime = 0;  // seconds since the Unix epoch
};

// Returns the blocks that introduce an entry: a pax extended header and its padded data when some
// value does not fit ustar, then the entry's own ustar block. Owners are always 0 with empty names.
std::string encodeHeader(const TarHeader& header);

}  // namespace kolv::tarutils
