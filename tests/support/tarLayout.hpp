// Lays out tar blocks from raw field texts, independently of the writer's own encoder, so tests
// can state the exact bytes an archive must hold; and splits a tar stream back into entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::testing {

// Field texts of one header block, each placed at its offset and followed by NULs. The defaults
// are those of a regular-file entry with owners 0 and the archive time 0.
struct RawHeader {
  std::string name{};
  std::string mode = "0000644";
  std::string uid = "0000000";
  std::string gid = "0000000";
  std::string size = "00000000000";
  std::string mtime = "00000000000";
  std::string type = "0";
  std::string linkName{};
  std::string magic = std::string("ustar\0", 6);
  std::string version = "00";
  std::string uname{};
  std::string gname{};
  std::string devMajor = "0000000";
  std::string devMinor = "0000000";
  std::string prefix{};
};

// Returns the 512-byte block with the checksum filled in (six octal digits, NUL, space).
std::string headerBlock(const RawHeader& header);

// Returns the header of a pax extended header named `name` whose data is `dataSize` bytes long.
std::string paxBlock(const std::string& name, std::size_t dataSize);

// Returns `data` followed by NULs up to a multiple of 512 bytes.
std::string padded(std::string_view data);

// The end of an archive: two blocks of NULs.
std::string endBlocks();

// Returns `value` in octal with `digits` digits and leading zeros.
std::string octal(long long value, int digits);

struct RawEntry {
  std::string header;  // the 512-byte block
  std::string data;    // the content, without padding
};

// Splits a tar stream into entries (pax headers are entries of their own, type "x"). Fails the
// test unless the stream ends with exactly two zero blocks.
std::vector<RawEntry> splitEntries(const std::string& tar);

// Returns the text of a header field up to its first NUL.
std::string fieldText(const std::string& header, std::size_t offset, std::size_t length);

// Returns the name an entry shows: its prefix and name fields joined with "/" when split.
std::string entryName(const RawEntry& entry);

}  // namespace kolv::testing
