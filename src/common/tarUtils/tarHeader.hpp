// Encoding of tar entry headers. An entry is written as a plain ustar block whenever its values fit
// that format; otherwise a pax extended header carries the values that do not fit, followed by a
// ustar block holding what does. No other tar extension is ever produced.
#pragma once

#include <cstdint>
#include <string>

namespace kolv::tarutils {

inline constexpr std::size_t kBlockSize = 512;

// Offset and length of one field of a header block.
struct HeaderField {
  std::size_t offset, length;
};

// The ustar layout of a header block, which the writer fills and the reader decodes. GNU's own
// headers and the oldest ones share it up to the magic; only POSIX ustar has a prefix there.
namespace ustar {
inline constexpr HeaderField kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChecksum{148, 8}, kType{156, 1}, kLinkName{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kDevMajor{329, 8},
    kDevMinor{337, 8}, kPrefix{345, 155};
}  // namespace ustar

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
