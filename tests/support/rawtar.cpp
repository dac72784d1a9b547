/*
 * Builds tar archives byte by byte, including deliberately malformed ones, so that tests can feed
 * the extractor exact headers. Header fills a single 512-byte ustar block field by field and
 * computes or overrides the checksum in block(). The free functions join headers and padded data
 * into entries, pax records and chains of nested directories linked by symlinks, and gzip()
 * compresses the result.
 */
#include "support/rawtar.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace kolv::testing::rawtar {

// Defaults are a 0644 mode, uid and gid 0, size 0, mtime 0, the type byte at offset 156, and
// "ustar\0" with version "00" at 257.
Header::Header(char type, std::string_view name) {
  this->name(name);
  mode(0644);
  octal(108, 8, 0);  // uid
  octal(116, 8, 0);  // gid
  size(0);
  octal(136, 12, 0);  // mtime
  bytes_[156] = type;
  raw(257, std::string_view("ustar\0"
                            "00",
                            8));
}

Header& Header::raw(std::size_t offset, std::string_view bytes) {
  // Every write is bounds-checked against the block, so a bad offset throws instead of writing
  // past it.
  if (offset + bytes.size() > kBlock) throw std::out_of_range("raw header write beyond the block");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  return *this;
}

Header& Header::text(std::size_t offset, std::size_t length, std::string_view value) {
  if (value.size() > length) throw std::length_error("header text too long");
  // The field is zeroed first, so a shorter value leaves no trace of the old content. A value that
  // fills the whole field gets no NUL.
  std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, '\0');
  return raw(offset, value);
}

Header& Header::octal(std::size_t offset, std::size_t length, std::uint64_t value) {
  // Writes zero-padded octal digits filling all but one byte, followed by a NUL. For example,
  // length 8 with 0644 gives "0000644\0".
  const std::string digits = fmt::format("{:0{}o}", value, length - 1);
  // A value with too many digits for the field throws, for example 8^7 in a field of length 8.
  if (digits.size() > length - 1) throw std::length_error("octal value too wide for its field");
  return raw(offset, digits + '\0');
}

Header& Header::checksum(std::string_view field) {
  // A set checksum is written verbatim and no sum is computed, which allows a wrong checksum to be
  // tested.
  checksum_ = std::string(field);
  return *this;
}

Header& Header::sum(Sum style) {
  sum_ = style;
  return *this;
}

std::string Header::block() const {
  std::string out(bytes_.begin(), bytes_.end());
  if (checksum_) {
    out.replace(148, 8, *checksum_);
    return out;
  }
  // The checksum is summed with its own field counted as eight spaces.
  std::fill_n(out.begin() + 148, 8, ' ');
  long sum = 0;
  // The signed and unsigned sums differ only for bytes of 0x80 and above.
  for (const char c : out) sum += sum_ == Sum::Signed ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  if (sum_ == Sum::SpacePadded) {
    // SpacePadded writes seven right-aligned octal digits and then a space. The other styles write
    // six zero-padded digits, a NUL and a space.
    out.replace(148, 8, fmt::format("{:>7o} ", sum));
  } else {
    out.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  }
  return out;
}

std::string padded(std::string_view data) {
  std::string out(data);
  // Rounds up to the next multiple of kBlock, with zeros. Empty data stays empty.
  out.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return out;
}

std::string zeroBlocks(std::size_t count) { return std::string(count * kBlock, '\0'); }

// Two zero blocks end an archive.
std::string end() { return zeroBlocks(2); }

std::string file(std::string_view name, std::string_view data, unsigned mode) {
  return Header('0', name).mode(mode).size(data.size()).block() + padded(data);
}

std::string dir(std::string_view name, unsigned mode) { return Header('5', name).mode(mode).block(); }

std::string symlink(std::string_view name, std::string_view target) {
  return Header('2', name).linkname(target).mode(0777).block();
}

std::string hardlink(std::string_view name, std::string_view target) {
  return Header('1', name).linkname(target).block();
}

std::string entry(char type, std::string_view name) { return Header(type, name).block(); }

std::string extension(char type, std::string_view data) {
  const char* name = type == 'x' ? "PaxHeaders/x" : type == 'g' ? "pax_global_header" : "././@LongLink";
  return Header(type, name).size(data.size()).block() + padded(data);
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // The length prefix counts its own digits. For body 8 ("path" and "a"), 9 fits at once and gives
  // "9 path=a\n". For body 98, 99 becomes 100, which is not enough, and 101 is the first that
  // fits.
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string paxNamed(char type, std::string_view name, std::string_view linkTarget, unsigned mode) {
  std::string records = paxRecord("path", name);
  if (!linkTarget.empty()) records += paxRecord("linkpath", linkTarget);
  // The ustar name is a placeholder, so only a reader that applies the pax path record finds the
  // real name.
  return extension('x', records) + Header(type, "pax-named").mode(mode).block();
}

namespace {

// The directory entry of step `k` (from 1) of linkedChain(levels, step).
std::string chainStep(std::size_t k, std::size_t levels, std::size_t step) {
  // Each step's directory is reached through the previous step's symlink. With levels 5 and step
  // 2, this gives n/n, then p1/n/n, then p2/n, which is 2+2+1 real levels.
  std::string path = k == 1 ? "n" : fmt::format("p{}/n", k - 1);
  for (std::size_t i = 1; i < std::min(step, levels - (k - 1) * step); ++i) path += "/n";
  return path;
}

}  // namespace

std::string linkedChain(std::size_t levels, std::size_t step) {
  std::string entries;
  // The loop continues while earlier steps have covered fewer than `levels` directories. The last
  // step is shorter when step does not divide levels.
  for (std::size_t k = 1; (k - 1) * step < levels; ++k) {
    const std::string path = chainStep(k, levels, step);
    entries += paxNamed('5', path) + paxNamed('2', fmt::format("p{}", k), path, 0777);
  }
  return entries;
}

std::string linkedChainCrossing(std::size_t levels, std::size_t step, std::size_t baseLength, std::size_t limit) {
  for (std::size_t k = 1; (k - 1) * step < levels; ++k) {
    // The base, then "/n" per level.
    if (baseLength + 2 * std::min(k * step, levels) >= limit) return chainStep(k, levels, step);
  }
  return {};
}

namespace {

// Owns a z_stream set up for gzip output (16 plus window bits 15) and frees it on every path,
// including when gzip() throws.
struct Deflater {
  z_stream zs{};
  Deflater() {
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() { deflateEnd(&zs); }
};

}  // namespace

std::string gzip(std::string_view data) {
  Deflater deflater;
  z_stream& zs = deflater.zs;
  // The bound plus a margin lets a single Z_FINISH call finish the whole stream. Anything else
  // throws.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  // Cuts the buffer down to the bytes actually written.
  out.resize(zs.total_out);
  return out;
}

}  // namespace kolv::testing::rawtar
