// Header blocks are parsed field by field from fixed offsets. Only what extraction needs is decoded
// (type, names, size, mode); times and owners are left alone, so damage there cannot stop a read,
// while every field that decides how many bytes follow is checked strictly.
#include "common/tarUtils/tarReader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "common/utils/quote.hpp"

namespace kolv::tarutils {

namespace {

using utils::quote;

// Offsets and lengths of the header fields that are read.
constexpr std::size_t kNameOffset = 0, kNameLength = 100;
constexpr std::size_t kModeOffset = 100, kModeLength = 8;
constexpr std::size_t kSizeOffset = 124, kSizeLength = 12;
constexpr std::size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr std::size_t kTypeOffset = 156;
constexpr std::size_t kLinkOffset = 157, kLinkLength = 100;
constexpr std::size_t kMagicOffset = 257, kMagicLength = 6;
constexpr std::size_t kPrefixOffset = 345, kPrefixLength = 155;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::string_view field(const char* block, std::size_t offset, std::size_t length) { return {block + offset, length}; }

// A text field ends at its first NUL or fills the whole field.
std::string textField(const char* block, std::size_t offset, std::size_t length) {
  const std::string_view f = field(block, offset, length);
  return std::string(f.substr(0, f.find('\0')));
}

bool isZeroBlock(const char* block) {
  return std::all_of(block, block + kTarBlockSize, [](char c) { return c == '\0'; });
}

// Octal as tar writers store it: optional leading spaces or NULs, digits, then spaces or NULs to the
// end of the field. A field with no digits at all is 0.
std::optional<std::int64_t> parseOctal(std::string_view f) {
  std::size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  std::int64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value > (kMax >> 3)) return std::nullopt;
    value = (value << 3) | (f[i] - '0');
  }
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

// Base-256 as GNU tar writes numbers too large for octal: the first byte's top bit marks the form and
// its next bit is the sign; the field is a big-endian two's-complement number.
std::optional<std::int64_t> parseBase256(std::string_view f) {
  const bool negative = (static_cast<unsigned char>(f[0]) & 0x40) != 0;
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
  if ((static_cast<unsigned char>(f[0]) & 0x80) != 0) return parseBase256(f);
  return parseOctal(f);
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

Status verifyChecksum(const char* block) {
  const std::optional<std::int64_t> stored = parseOctal(field(block, kChecksumOffset, kChecksumLength));
  // The sum is over unsigned bytes with the checksum field counted as spaces. The historic signed
  // variant is not accepted: no current writer produces it, and a second accepted sum would only
  // make a damaged block likelier to pass.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const bool inChecksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    sum += inChecksum ? ' ' : static_cast<unsigned char>(block[i]);
  }
  if (!stored || *stored != sum) return failf("tar: damaged header block: checksum mismatch");
  return {};
}

// The stream ended early; `entryName` names the entry whose content was cut, if any.
std::unexpected<Error> endInside(std::string_view entryName) {
  if (entryName.empty()) return failf("tar: unexpected end of archive");
  return failf("tar: unexpected end of archive in {}", quote(entryName));
}

// Link, device, directory and pipe entries carry no content, whatever their size field says.
bool hasNoContent(char type) { return type >= '1' && type <= '6'; }

}  // namespace

// Extension records seen since the last delivered entry; they apply to the next one.
struct TarReader::Pending {
  std::optional<std::string> longName;  // GNU "L"
  std::optional<std::string> longLink;  // GNU "K"
  std::optional<std::string> paxPath;
  std::optional<std::string> paxLinkpath;
  std::optional<std::int64_t> paxSize;
  bool sparse = false;
  bool any = false;

  // Parses "<length> <keyword>=<value>\n" records; the length counts the whole record.
  Status applyPax(std::string_view data) {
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

      // An empty value cancels the record, so the header's own field applies again.
      if (key == "path" || key == "linkpath") {
        if (value.find('\0') != std::string_view::npos) return malformed();
        auto& slot = key == "path" ? paxPath : paxLinkpath;
        slot = value.empty() ? std::nullopt : std::optional<std::string>(value);
      } else if (key == "size") {
        if (value.empty()) {
          paxSize.reset();
        } else {
          paxSize = parseDecimal(value);
          if (!paxSize) return failf("tar: invalid size in pax header at byte {}", pos);
        }
      } else if (key.starts_with("GNU.sparse.")) {
        sparse = true;
      }
      // Times, owners, character sets and vendor records are not applied by extraction.
      pos += length;
    }
    return {};
  }
};

Result<bool> TarReader::readBlock(char* block) {
  std::size_t got = 0;
  while (got < kTarBlockSize) {
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(block + got, kTarBlockSize - got));
    if (n == 0) break;
    got += n;
  }
  if (got == 0) return false;
  if (got < kTarBlockSize) return failf("tar: unexpected end of archive");
  return true;
}

Status TarReader::skip(std::int64_t size, std::string_view entryName) {
  std::array<char, 32 * 1024> buffer;
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size, buffer.size()));
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(buffer.data(), want));
    if (n == 0) return endInside(entryName);
    size -= static_cast<std::int64_t>(n);
  }
  return {};
}

Result<std::string> TarReader::readExtension(std::int64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ASSIGN_OR_RETURN(const std::size_t n, source_.read(data.data() + got, data.size() - got));
    if (n == 0) return failf("tar: unexpected end of archive");
    got += n;
  }
  TRY(skip((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize, {}));
  return data;
}

Result<std::size_t> TarReader::read(char* buffer, std::size_t size) {
  if (remaining_ == 0 || size == 0) return 0;
  const auto left = static_cast<std::uint64_t>(remaining_);
  const std::size_t want = left < size ? static_cast<std::size_t>(left) : size;
  ASSIGN_OR_RETURN(const std::size_t n, source_.read(buffer, want));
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
  std::array<char, kTarBlockSize> blockBuffer;
  char* block = blockBuffer.data();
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

    TarEntry header;
    header.typeflag = block[kTypeOffset];
    header.name = textField(block, kNameOffset, kNameLength);
    // Only POSIX ustar keeps a name prefix there; GNU's "ustar  " headers hold times in those bytes.
    if (field(block, kMagicOffset, kMagicLength) == std::string_view("ustar\0", kMagicLength)) {
      const std::string prefix = textField(block, kPrefixOffset, kPrefixLength);
      if (!prefix.empty()) header.name = prefix + "/" + header.name;
    }
    header.linkname = textField(block, kLinkOffset, kLinkLength);
    const std::optional<std::int64_t> size = parseNumeric(field(block, kSizeOffset, kSizeLength));
    if (!size || *size < 0) return failf("tar: invalid size field in header of {}", quote(header.name));
    const std::optional<std::int64_t> mode = parseNumeric(field(block, kModeOffset, kModeLength));
    if (!mode || *mode < 0) return failf("tar: invalid mode field in header of {}", quote(header.name));
    header.size = *size;
    header.mode = *mode;

    if (header.typeflag == 'x' || header.typeflag == 'L' || header.typeflag == 'K') {
      const char* kind = header.typeflag == 'x'   ? "pax header"
                         : header.typeflag == 'L' ? "long name"
                                                  : "long link name";
      if (header.size > kTarMaxExtensionSize) {
        return failf("tar: {} of {} bytes exceeds the limit of {} bytes", kind, header.size, kTarMaxExtensionSize);
      }
      ASSIGN_OR_RETURN(std::string data, readExtension(header.size));
      if (header.typeflag == 'x') {
        TRY(pending.applyPax(data));
      } else {
        // GNU ends the name with a NUL inside the data.
        data.resize(std::min(data.size(), data.find('\0')));
        (header.typeflag == 'L' ? pending.longName : pending.longLink) = std::move(data);
      }
      pending.any = true;
      continue;
    }

    if (pending.longName) header.name = std::move(*pending.longName);
    if (pending.longLink) header.linkname = std::move(*pending.longLink);
    if (pending.paxPath) header.name = std::move(*pending.paxPath);
    if (pending.paxLinkpath) header.linkname = std::move(*pending.paxLinkpath);
    if (pending.paxSize) header.size = *pending.paxSize;
    if (header.typeflag == 'S' || pending.sparse)
      return failf("tar: sparse file {} is not supported", quote(header.name));
    if (header.typeflag == '\0') header.typeflag = header.name.ends_with('/') ? '5' : '0';
    if (hasNoContent(header.typeflag)) header.size = 0;

    remaining_ = header.size;
    padding_ = (kTarBlockSize - header.size % kTarBlockSize) % kTarBlockSize;
    currentName_ = header.name;
    return header;
  }
}

}  // namespace kolv::tarutils
