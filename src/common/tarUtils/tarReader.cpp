// Header blocks are parsed field by field, and every field is read as GNU tar reads it, or the archive
// is refused: whoever lists an accepted archive with GNU tar must see the entries taken in here, with
// the same names, types, sizes and link targets, in the same order. Where GNU tar and readers that
// stop at a field's first NUL part ways, neither reading is picked.
#include "common/tarUtils/tarReader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "common/tarUtils/ustar.hpp"
#include "common/utils/quote.hpp"

namespace kolv::tarutils {

namespace {

using utils::quote;

// Star keeps access and change times in the last 24 bytes of the prefix field; GNU tar checks them
// when it recognises that layout.
constexpr std::size_t kStarPrefixLength = 131;
constexpr std::size_t kStarTimeLength = 12;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxId = 0xffffffff;  // the largest uid_t and gid_t
constexpr std::int64_t kMaxDevice = std::numeric_limits<std::int32_t>::max();

std::span<char, kBlockSize> bytesOf(UstarHeader& h) {
  return std::span<char, kBlockSize>(reinterpret_cast<char*>(&h), kBlockSize);
}

std::string_view bytesOf(const UstarHeader& h) { return {reinterpret_cast<const char*>(&h), kBlockSize}; }

// A text field ends at its first NUL or fills the whole field.
std::string textField(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

bool isZeroBlock(const UstarHeader& h) {
  const std::string_view bytes = bytesOf(h);
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Octal as tar writers store it: spaces, digits, then spaces up to a NUL or the end of the field. GNU
// tar skips one leading NUL and stops reading at the byte after the digits, while other readers cut
// the field at its first NUL and want nothing but digits and spaces before it; only the forms both
// read alike are taken. So a field that starts with two NULs is 0 whatever follows, and "\0" "12",
// "12 x" and a field of spaces only are refused.
std::optional<std::int64_t> parseOctal(std::string_view f) {
  if (f[0] == '\0') {
    if (f.size() > 1 && f[1] != '\0') return std::nullopt;
    return 0;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i == f.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value > (kMax >> 3)) return std::nullopt;
    value = (value << 3) | (f[i] - '0');
  }
  while (i < f.size() && f[i] == ' ') ++i;
  if (i < f.size() && f[i] != '\0') return std::nullopt;
  return value;
}

// Base-256 as GNU tar writes numbers too large for octal: a first byte of 0x80 marks a positive
// number, 0xff a negative one, and the field is a big-endian two's-complement number. Other first
// bytes with the top bit set are no number to GNU tar.
std::optional<std::int64_t> parseBase256(std::string_view f) {
  const bool negative = f[0] == '\xff';
  std::uint64_t magnitude = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto c = static_cast<unsigned char>(f[i]);
    if (negative) c = static_cast<unsigned char>(~c);
    if (i == 0) c &= 0x7f;
    if ((magnitude >> 55) != 0) return std::nullopt;
    magnitude = (magnitude << 8) | c;
  }
  if (magnitude > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  // The bits were inverted for a negative number, so the value is -(magnitude + 1).
  return negative ? -value - 1 : value;
}

std::optional<std::int64_t> parseNumeric(std::string_view f) {
  if (f[0] == '\x80' || f[0] == '\xff') return parseBase256(f);
  return parseOctal(f);
}

// Reads the numeric field `f`, which must lie within [min, max]; `what` names it in the message.
Result<std::int64_t> numericField(std::string_view f, std::int64_t min, std::int64_t max, std::string_view what,
                                  std::string_view entryName) {
  const std::optional<std::int64_t> value = parseNumeric(f);
  if (!value || *value < min || *value > max) {
    return failf("tar: invalid {} field in header of {}", what, quote(entryName));
  }
  return *value;
}

// Checks the numeric fields GNU tar decodes for an entry beyond its size and mode, so that a block it
// reports as damaged is refused here too, although extraction has no use for owners and times.
Status checkEntryFields(const UstarHeader& h, std::string_view name) {
  TRY(numericField(fieldBytes(h.uid), 0, kMaxId, "uid", name));
  TRY(numericField(fieldBytes(h.gid), 0, kMaxId, "gid", name));
  TRY(numericField(fieldBytes(h.mtime), std::numeric_limits<std::int64_t>::min(), kMax, "mtime", name));
  if (h.typeflag == '3' || h.typeflag == '4') {
    TRY(numericField(fieldBytes(h.devmajor), 0, kMaxDevice, "devmajor", name));
    TRY(numericField(fieldBytes(h.devminor), 0, kMaxDevice, "devminor", name));
  }
  // GNU tar takes a ustar block for star's when the prefix stops short and both times look like octal
  // closed by a space, and then reads those times as well.
  const std::string_view atime = fieldBytes(h.prefix).substr(kStarPrefixLength, kStarTimeLength);
  const std::string_view ctime = fieldBytes(h.prefix).substr(kStarPrefixLength + kStarTimeLength, kStarTimeLength);
  const auto isOctalDigit = [](char c) { return c >= '0' && c <= '7'; };
  const bool star = fieldBytes(h.magic) == kUstarMagic && h.prefix[kStarPrefixLength - 1] == '\0' &&
                    isOctalDigit(atime.front()) && atime.back() == ' ' && isOctalDigit(ctime.front()) &&
                    ctime.back() == ' ';
  if (star) {
    TRY(numericField(atime, std::numeric_limits<std::int64_t>::min(), kMax, "atime", name));
    TRY(numericField(ctime, std::numeric_limits<std::int64_t>::min(), kMax, "ctime", name));
  }
  return {};
}

// Decimal digits only, as pax writes sizes.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (kMax - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A pax time as GNU tar accepts it: an optional minus, digits, then optionally a dot and digits.
bool isPaxTime(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::optional<std::int64_t> seconds = parseDecimal(text.substr(0, dot));
  if (!seconds) return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(dot + 1);
  return *seconds < kMax && !fraction.empty() &&
         std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status verifyChecksum(const UstarHeader& h) {
  const std::optional<std::int64_t> stored = parseOctal(fieldBytes(h.checksum));
  // Both sums count the checksum field as spaces. Historic writers summed signed bytes, and GNU tar
  // accepts either sum, so both are accepted here as well.
  UstarHeader summed = h;
  std::fill(std::begin(summed.checksum), std::end(summed.checksum), ' ');
  std::int64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (const char c : bytesOf(summed)) {
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  if (!stored || (*stored != unsignedSum && *stored != signedSum)) {
    return failf("tar: damaged header block: checksum mismatch");
  }
  return {};
}

// The stream ended early; `entryName` names the entry whose content was cut, if any.
std::unexpected<Error> endInside(std::string_view entryName) {
  if (entryName.empty()) return failf("tar: unexpected end of archive");
  return failf("tar: unexpected end of archive in {}", quote(entryName));
}

// Link, device, directory and pipe entries carry no content here.
bool hasNoContent(char type) { return type >= '1' && type <= '6'; }

const char* kindOf(char type) {
  switch (type) {
    case '1': return "hard link";
    case '2': return "symbolic link";
    case '3': return "character device";
    case '4': return "block device";
    case '5': return "directory";
    default: return "named pipe";
  }
}

// The records of one pax extended header that change what is read.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::int64_t> size;
  bool sparse = false;
};

// Parses "<length> <keyword>=<value>\n" records; the length counts the whole record. As in GNU tar a
// later record of the same keyword wins, and an empty value is a value: an empty path or link target.
Status parsePax(std::string_view data, PaxRecords& out) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::string_view rest = data.substr(pos);
    const auto malformed = [pos] { return failf("tar: malformed pax header at byte {}", pos); };
    std::size_t digits = 0;
    std::size_t length = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
      ++digits;
      if (length > rest.size()) return malformed();
    }
    // The shortest sensible record is "<digits> k=\n".
    if (digits == 0 || digits >= rest.size() || rest[digits] != ' ' || length < digits + 4) return malformed();
    const std::string_view record = rest.substr(0, length);
    if (record.back() != '\n') return malformed();
    const std::string_view body = record.substr(digits + 1, length - digits - 2);
    const std::size_t eq = body.find('=');
    if (eq == std::string_view::npos || eq == 0) return malformed();
    const std::string_view key = body.substr(0, eq);
    const std::string_view value = body.substr(eq + 1);
    // GNU tar reads the keyword as a C string and cuts path values at a NUL.
    if (key.find('\0') != std::string_view::npos) return malformed();
    const auto invalid = [pos, key] { return failf("tar: invalid {} in pax header at byte {}", key, pos); };

    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return malformed();
      (key == "path" ? out.path : out.linkpath) = std::string(value);
    } else if (key == "size") {
      out.size = parseDecimal(value);
      if (!out.size) return invalid();
    } else if (key == "uid" || key == "gid") {
      const std::optional<std::int64_t> id = parseDecimal(value);
      if (!id || *id > kMaxId) return invalid();
    } else if (key == "mtime" || key == "atime" || key == "ctime") {
      if (!isPaxTime(value)) return invalid();
    } else if (key.starts_with("GNU.sparse.")) {
      out.sparse = true;
    } else if (key.starts_with("GNU.")) {
      // Volume records add entries to GNU tar's listing; none of GNU's own records belongs in a package.
      return failf("tar: unsupported pax keyword {} at byte {}", quote(key), pos);
    }
    // Owners' names, character sets, comments and vendor records change nothing that is read.
    pos += length;
  }
  return {};
}

}  // namespace

// Extension records seen since the last delivered entry; they apply to the next one.
struct TarReader::Pending {
  std::optional<std::string> longName;  // GNU "L"
  std::optional<std::string> longLink;  // GNU "K"
  PaxRecords pax;
  bool any = false;
};

Result<bool> TarReader::readBlock(UstarHeader& block) {
  const std::span<char, kBlockSize> bytes = bytesOf(block);
  std::size_t got = 0;
  while (got < kBlockSize) {
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(bytes.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  if (got == 0) return false;
  if (got < kBlockSize) return failf("tar: unexpected end of archive");
  return true;
}

Status TarReader::skip(std::int64_t size, std::string_view entryName) {
  std::array<char, std::size_t{32} * 1024> buffer;
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, buffer.size()));
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(std::span(buffer).first(want)));
    if (n == 0) return endInside(entryName);
    size -= static_cast<std::int64_t>(n);
  }
  return {};
}

Result<std::string> TarReader::readExtension(std::int64_t size) {
  if (extensionLimit_ > 0 && size > extensionLimit_ - extensionBytes_) {
    return failf("tar: archive exceeds size limit of {} bytes", extensionLimit_);
  }
  extensionBytes_ += size;
  const auto blocks = static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize);
  std::string data(blocks * kBlockSize, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(std::span(data).subspan(got)));
    if (n == 0) return failf("tar: unexpected end of archive");
    got += n;
  }
  return data;
}

Result<std::size_t> TarReader::read(std::span<char> buffer) {
  if (remaining_ == 0 || buffer.empty()) return 0;
  const auto left = static_cast<std::uint64_t>(remaining_);
  const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
  ASSIGN_OR_RETURN(const std::size_t n, source_.read(buffer.first(want)));
  if (n == 0) return endInside(currentName_);
  remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::nullopt;
  TRY(skip(remaining_, currentName_));
  TRY(skip(padding_, currentName_));
  remaining_ = padding_ = 0;

  Pending pending;
  UstarHeader block{};
  for (;;) {
    ASSIGN_OR_RETURN(const bool whole, readBlock(block));
    if (!whole || isZeroBlock(block)) {
      if (pending.any) return failf("tar: unexpected end of archive after an extended header");
      if (whole) {
        ASSIGN_OR_RETURN(const bool second, readBlock(block));
        if (second && !isZeroBlock(block)) return failf("tar: damaged archive: data after a zero block");
      }
      ended_ = true;
      return std::nullopt;
    }
    TRY(verifyChecksum(block));

    const char type = block.typeflag;
    std::string name = textField(fieldBytes(block.name));
    // Only POSIX ustar keeps a name prefix there; GNU's "ustar  " headers hold times in those bytes.
    if (fieldBytes(block.magic) == kUstarMagic) {
      const std::string prefix = textField(fieldBytes(block.prefix));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    ASSIGN_OR_RETURN(const std::int64_t size, numericField(fieldBytes(block.size), 0, kMax, "size", name));
    ASSIGN_OR_RETURN(const std::int64_t mode, numericField(fieldBytes(block.mode), 0, kMax, "mode", name));

    if (type == 'x' || type == 'L' || type == 'K') {
      const char* kind = type == 'x' ? "pax header" : type == 'L' ? "long name" : "long link name";
      if (size > kTarMaxExtensionSize) {
        return failf("tar: {} of {} bytes exceeds the limit of {} bytes", kind, size, kTarMaxExtensionSize);
      }
      ASSIGN_OR_RETURN(std::string data, readExtension(size));
      if (type == 'x') {
        // GNU tar applies only the last extended header before an entry.
        pending.pax = {};
        TRY(parsePax(std::string_view(data).substr(0, static_cast<std::size_t>(size)), pending.pax));
      } else {
        // The name ends at the first NUL, which GNU tar looks for in the padding too when the data
        // holds none.
        data.resize(std::min(data.size(), data.find('\0')));
        (type == 'L' ? pending.longName : pending.longLink) = std::move(data);
      }
      pending.any = true;
      continue;
    }
    TRY(checkEntryFields(block, name));

    TarEntry entry;
    entry.typeflag = type;
    entry.name = pending.longName ? *std::move(pending.longName) : std::move(name);
    entry.linkname = pending.longLink ? *std::move(pending.longLink) : textField(fieldBytes(block.linkname));
    if (pending.pax.path) entry.name = *std::move(pending.pax.path);
    if (pending.pax.linkpath) entry.linkname = *std::move(pending.pax.linkpath);
    entry.mode = mode;
    // GNU tar ignores a hard link's size field, but not a pax size record.
    entry.size = type == '1' ? 0 : size;
    if (pending.pax.size) entry.size = *pending.pax.size;
    if (type == 'S' || pending.pax.sparse) return failf("tar: sparse file {} is not supported", quote(entry.name));
    // A regular file whose name ends in "/" is a directory to GNU tar, with either regular typeflag.
    if (type == '\0' || type == '0') entry.typeflag = entry.name.ends_with('/') ? '5' : '0';
    // GNU tar lists the size of such an entry and skips that much content, except after a directory;
    // this reader reads none, so only a size of 0 reads alike.
    if (hasNoContent(entry.typeflag) && entry.size != 0) {
      return failf("tar: size {} of {} {} is not 0", entry.size, kindOf(entry.typeflag), quote(entry.name));
    }

    remaining_ = entry.size;
    constexpr auto kBlock = static_cast<std::int64_t>(kBlockSize);
    padding_ = (kBlock - entry.size % kBlock) % kBlock;
    currentName_ = entry.name;
    return entry;
  }
}

}  // namespace kolv::tarutils
