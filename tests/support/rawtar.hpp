// Builds tar and gzip streams byte by byte for tests, including blocks that no honest writer would
// produce (bad checksums, odd numeric fields, malformed extension records). It shares no code with
// the readers under test, so a misreading there cannot cancel out here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::testing::rawtar {

inline constexpr std::size_t kBlock = 512;

// One 512-byte header block with POSIX ustar magic, mode 0644 and size 0 unless set otherwise.
// Fields are written raw; the checksum is the unsigned sum unless overridden.
class Header {
 public:
  Header(char type, std::string_view name);

  Header& name(std::string_view value) { return text(0, 100, value); }
  Header& mode(unsigned value) { return octal(100, 8, value); }
  Header& size(std::uint64_t value) { return octal(124, 12, value); }
  Header& linkname(std::string_view value) { return text(157, 100, value); }
  Header& prefix(std::string_view value) { return text(345, 155, value); }
  // GNU's magic "ustar  \0", which gives the prefix bytes another meaning.
  Header& gnuMagic() { return raw(257, std::string_view("ustar  \0", 8)); }
  // No magic at all, as the oldest writers left it.
  Header& noMagic() { return raw(257, std::string(8, '\0')); }
  // Writes `bytes` at `offset`, whatever field that is.
  Header& raw(std::size_t offset, std::string_view bytes);
  // Stores these 8 bytes as the checksum field instead of the computed sum.
  Header& checksum(std::string_view field);
  // How the computed checksum is laid out and summed.
  enum class Sum {
    Gnu,          // six octal digits, NUL, space
    SpacePadded,  // leading spaces, seven characters, a space
    Signed,       // GNU layout, but the bytes summed as signed chars, as historic writers did
  };
  Header& sum(Sum style);

  std::string block() const;

 private:
  Header& text(std::size_t offset, std::size_t length, std::string_view value);
  Header& octal(std::size_t offset, std::size_t length, std::uint64_t value);

  std::array<char, kBlock> bytes_{};
  std::optional<std::string> checksum_;
  Sum sum_ = Sum::Gnu;
};

// `data` followed by zero bytes up to the next block boundary.
std::string padded(std::string_view data);
std::string zeroBlocks(std::size_t count);
// The end-of-archive marker: two zero blocks.
std::string end();

std::string file(std::string_view name, std::string_view data, unsigned mode = 0644);
std::string dir(std::string_view name, unsigned mode = 0755);
std::string symlink(std::string_view name, std::string_view target);
std::string hardlink(std::string_view name, std::string_view target);
// A header of any type without content.
std::string entry(char type, std::string_view name);
// A header of type `type` ('x', 'g', 'L', 'K', ...) carrying `data` as its content.
std::string extension(char type, std::string_view data);
// One pax record "<length> <key>=<value>\n" with the length computed.
std::string paxRecord(std::string_view key, std::string_view value);

// An entry whose name (and link target, when given) travel in a pax extended header, so that they may
// be of any length.
std::string paxNamed(char type, std::string_view name, std::string_view linkTarget = {}, unsigned mode = 0755);

// Entries that build a chain of directories "n/n/…" `levels` deep in steps of `step` levels, each
// step named through a link to the end of the one before: "p1" -> "n/…/n", "p2" -> "p1/n/…/n", and
// so on. No name in the archive is long, yet "p<k>" lies k * step levels down, 2 * k * step - 1
// bytes below the top.
std::string linkedChain(std::size_t levels, std::size_t step);
// The name of the directory entry of linkedChain(levels, step) that first makes a path of `limit`
// bytes or more below a base of `baseLength` bytes; empty when none does.
std::string linkedChainCrossing(std::size_t levels, std::size_t step, std::size_t baseLength, std::size_t limit);

// `data` compressed as one gzip member.
std::string gzip(std::string_view data);

}  // namespace kolv::testing::rawtar
