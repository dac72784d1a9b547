// The tar header block as it lies in an archive, declared once for the writer that fills it and the
// reader that decodes it. Every field is a run of bytes: text padded with NULs, or numbers as octal
// digits (base-256 for large ones).
#pragma once

#include <cstddef>
#include <string_view>

namespace kolv::tarutils {

// Archives are read and written in blocks of this size: headers, content padding, the end marker.
inline constexpr std::size_t kBlockSize = 512;

// One header block. GNU's own headers and the oldest ones share this layout up to the magic; only
// POSIX ustar (magic "ustar\0", version "00") keeps a name prefix in `prefix`.
struct UstarHeader {
  char name[100];  // the name, or its last part when `prefix` holds the rest
  char mode[8];    // permission bits plus setuid, setgid and sticky
  char uid[8];     // owner ids
  char gid[8];
  char size[12];       // content bytes after the header
  char mtime[12];      // seconds since the Unix epoch
  char checksum[8];    // byte sum of the block, this field counted as spaces
  char typeflag;       // '0' regular file, '2' symbolic link, '5' directory, 'x' pax header, …
  char linkname[100];  // a link's target
  char magic[6];
  char version[2];
  char uname[32];  // owner names
  char gname[32];
  char devmajor[8];  // device numbers of device entries
  char devminor[8];
  char prefix[155];  // the leading part of a long name, joined to `name` with "/"
  char padding[12];
};
static_assert(sizeof(UstarHeader) == kBlockSize);

// The magic of a POSIX ustar header.
inline constexpr std::string_view kUstarMagic{"ustar\0", 6};

// The whole of a field, NULs included.
template <std::size_t N>
constexpr std::string_view fieldBytes(const char (&field)[N]) {
  return {field, N};
}

}  // namespace kolv::tarutils
