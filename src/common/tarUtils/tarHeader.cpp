#include "common/tarUtils/tarHeader.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/utils/path.hpp"

namespace kolv::tarutils {

namespace {

constexpr std::size_t kNameSize = sizeof(UstarHeader::name);
constexpr std::size_t kPrefixSize = sizeof(UstarHeader::prefix);
constexpr std::int64_t kOctal11Limit = std::int64_t{1} << 33;  // 8^11: what 11 octal digits hold

// Copies `text` into the field; a shorter text is followed by NULs (the header starts zeroed).
template <std::size_t N>
void putText(char (&field)[N], std::string_view text) {
  assert(text.size() <= N);
  std::copy(text.begin(), text.end(), field);
}

// Copies as much of `text` as fits. A cut text whose field would end in "/" gets a NUL after its
// last other character, so that no reader takes a file with a long name for a directory.
template <std::size_t N>
void putCutText(char (&field)[N], std::string_view text) {
  putText(field, text.substr(0, N));
  if (text.size() > N && text[N - 1] == '/') {
    std::string_view kept = text.substr(0, N - 1);
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    field[kept.size()] = '\0';
  }
}

// Writes `value` as N-1 octal digits with leading zeros and a NUL; a value that does not fit is
// written as zeros (a pax record then holds it).
template <std::size_t N>
void putOctal(char (&field)[N], std::int64_t value) {
  constexpr std::size_t digits = N - 1;
  const bool fits = value >= 0 && (digits >= 21 || value < (std::int64_t{1} << (3 * digits)));
  putText(field, fmt::format("{:0{}o}", fits ? value : 0, digits));
}

// Sets the magic and version of a POSIX ustar header.
void putUstarMagic(UstarHeader& h) {
  putText(h.magic, kUstarMagic);
  putText(h.version, "00");
}

// Fills in the checksum (the byte sum with the checksum field counted as spaces) and returns the block.
std::string finish(UstarHeader& h) {
  std::fill(std::begin(h.checksum), std::end(h.checksum), ' ');
  const std::string_view bytes(reinterpret_cast<const char*>(&h), sizeof h);
  unsigned sum = 0;
  for (const char c : bytes) sum += static_cast<unsigned char>(c);
  putText(h.checksum, fmt::format("{:06o}", sum));
  h.checksum[6] = '\0';
  h.checksum[7] = ' ';
  return std::string(bytes);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
}

std::string toAscii(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out),
               [](char c) { return c != '\0' && static_cast<unsigned char>(c) < 0x80; });
  return out;
}

struct SplitName {
  std::string_view prefix, suffix;
};

// Splits a long ASCII name at a "/" into the prefix and name fields. The last "/" among the first
// 156 bytes is tried; a final "/" of a name that short belongs to the suffix (a directory's mark).
std::optional<SplitName> splitUstarName(std::string_view name) {
  if (name.size() <= kNameSize || !isAscii(name)) return std::nullopt;
  std::size_t searched = name.size();
  if (searched > kPrefixSize + 1) {
    searched = kPrefixSize + 1;
  } else if (name.back() == '/') {
    --searched;
  }
  const std::size_t slash = name.substr(0, searched).rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::size_t suffixLength = name.size() - slash - 1;
  if (slash > kPrefixSize || suffixLength == 0 || suffixLength > kNameSize) return std::nullopt;
  return SplitName{name.substr(0, slash), name.substr(slash + 1)};
}

std::size_t decimalDigits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// Returns "<length> <key>=<value>\n", where the length counts the whole record, its own digits
// included.
std::string paxRecord(std::string_view key, std::string_view value) {
  const std::size_t body = key.size() + value.size() + 3;  // " ", "=" and "\n"
  std::size_t length = body + decimalDigits(body);
  if (decimalDigits(length) != decimalDigits(body)) length = body + decimalDigits(length);
  return fmt::format("{} {}={}\n", length, key, value);
}

// Names the extended header after its entry: "<dir>/PaxHeaders.0/<base>", cleaned, ASCII only, at
// most 100 bytes and without a trailing "/".
std::string paxHeaderName(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string out = toAscii(utils::joinPath({dir, "PaxHeaders.0", base}));
  if (out.size() > kNameSize) out.resize(kNameSize);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void putFixedFields(UstarHeader& h, const TarHeader& header) {
  putOctal(h.mode, header.mode);
  putOctal(h.uid, 0);
  putOctal(h.gid, 0);
  putOctal(h.size, header.size);
  putOctal(h.mtime, header.mtime);
  h.typeflag = static_cast<char>(header.type);
  putUstarMagic(h);
  putOctal(h.devmajor, 0);
  putOctal(h.devminor, 0);
}

}  // namespace

std::string encodeHeader(const TarHeader& header) {
  assert(header.size >= 0);
  const bool nameFits = header.name.size() <= kNameSize && isAscii(header.name);
  const std::optional<SplitName> split = nameFits ? std::nullopt : splitUstarName(header.name);
  const bool linkFits = header.linkName.size() <= kNameSize && isAscii(header.linkName);
  const bool sizeFits = header.size < kOctal11Limit;
  const bool mtimeFits = header.mtime >= 0 && header.mtime < kOctal11Limit;

  UstarHeader entry{};
  putFixedFields(entry, header);
  if ((nameFits || split) && linkFits && sizeFits && mtimeFits) {
    if (split) {
      putText(entry.prefix, split->prefix);
      putText(entry.name, split->suffix);
    } else {
      putText(entry.name, header.name);
    }
    putText(entry.linkname, header.linkName);
    return finish(entry);
  }

  // The pax header holds every value that does not fit its plain field. Once it is there the name
  // is no longer split, so a name longer than the field always gets its own record.
  std::vector<std::pair<std::string_view, std::string>> records;
  if (!nameFits) records.emplace_back("path", header.name);
  if (!linkFits) records.emplace_back("linkpath", header.linkName);
  if (!sizeFits) records.emplace_back("size", fmt::format("{}", header.size));
  if (!mtimeFits) records.emplace_back("mtime", fmt::format("{}", header.mtime));
  std::sort(records.begin(), records.end());
  std::string data;
  for (const auto& [key, value] : records) data += paxRecord(key, value);

  UstarHeader pax{};
  putText(pax.name, paxHeaderName(header.name));
  putOctal(pax.mode, 0);
  putOctal(pax.uid, 0);
  putOctal(pax.gid, 0);
  putOctal(pax.size, static_cast<std::int64_t>(data.size()));
  putOctal(pax.mtime, 0);
  pax.typeflag = 'x';
  putUstarMagic(pax);

  putCutText(entry.name, toAscii(header.name));
  putCutText(entry.linkname, toAscii(header.linkName));

  std::string out = finish(pax);
  out += data;
  out.append((kBlockSize - data.size() % kBlockSize) % kBlockSize, '\0');
  out += finish(entry);
  return out;
}

}  // namespace kolv::tarutils
