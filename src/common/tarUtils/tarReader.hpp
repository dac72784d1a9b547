// A tar reader for untrusted archives: it walks the 512-byte blocks of a ustar, GNU, pax or v7 stream
// and delivers each entry's header with its content readable through the same reader. Extension
// records (pax "x", GNU long names "L" and "K") are folded into the entry they describe, an archive
// that GNU tar would list otherwise or call damaged is refused, and the stream is read strictly
// forward, so it works on a decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/utils/reader.hpp"

namespace kolv::tarutils {

// The most data a pax extended header or a long name may hold; larger ones are refused unread.
inline constexpr std::int64_t kTarMaxExtensionSize = std::int64_t{1024} * 1024;

// An entry as delivered: extensions applied, the regular-file types resolved.
struct TarEntry {
  // '0' regular file, '1' hard link, '2' symbolic link, '3' character device, '4' block device,
  // '5' directory, '6' named pipe, 'g' pax global header, or whatever other byte the archive holds.
  // A regular file (typeflag '0' or NUL) whose name ends in "/" is delivered as a directory.
  char typeflag = '0';
  // Never contains a NUL byte.
  std::string name;
  std::string linkname;
  // Bytes of content that follow; always 0 for links, devices, directories and pipes.
  std::int64_t size = 0;
  // The mode field as stored, permission and special bits included.
  std::int64_t mode = 0;
};

struct UstarHeader;

class TarReader final : public utils::Reader {
 public:
  // `source` yields the uncompressed tar stream and must outlive the reader.
  explicit TarReader(utils::Reader& source) : source_(source) {}

  // Skips what is left of the current entry and returns the next one, or nothing at the end of the
  // archive: two zero blocks, or the end of the stream at an entry boundary (also after one zero
  // block). Nothing past the end marker is read.
  Result<std::optional<TarEntry>> next();

  // Reads the current entry's content; 0 once all of it has been read. A stream that ends inside the
  // content fails with "tar: unexpected end of archive in <name>".
  Result<std::size_t> read(std::span<char> buffer) override;

  // Caps the bytes of pax and long-name data read over the whole archive: each such header is
  // bounded, but a chain of them before one entry is not. 0 or less: no cap.
  void limitExtensionBytes(std::int64_t limit) { extensionLimit_ = limit; }

 private:
  struct Pending;

  // Reads one block: true when whole, false at a clean end of the stream, an error when it breaks off.
  Result<bool> readBlock(UstarHeader& block);
  // Reads `size` bytes and the padding after them up to the next block boundary, and returns both.
  Result<std::string> readExtension(std::int64_t size);
  // Reads and drops `size` bytes; a stream that ends first fails, naming `entryName` when not empty.
  Status skip(std::int64_t size, std::string_view entryName);

  utils::Reader& source_;
  std::string currentName_;
  std::int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::int64_t padding_ = 0;    // zero bytes after the content up to the block boundary
  bool ended_ = false;
  std::int64_t extensionLimit_ = 0;
  std::int64_t extensionBytes_ = 0;  // pax and long-name data read so far
};

}  // namespace kolv::tarutils
