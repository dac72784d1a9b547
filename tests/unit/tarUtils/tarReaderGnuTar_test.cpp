// The reader against GNU tar on the same bytes: for every archive, made by hand or generated, either
// both list the same entries (type, name, size and link target, in order) or the reader refuses it.
// GNU tar is what a reviewer runs on an uploaded package, so any other outcome is a package whose
// listing hides what was taken in.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/tarUtils/tarReader.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/reader.hpp"
#include "support/rawtar.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::tarutils {
namespace {

namespace rt = testing::rawtar;
using namespace std::string_literals;

// One line of a verbose listing: the file-type letter, the size column, and the name with the link
// target as GNU tar prints them ("name -> target", "name link to target").
struct Listed {
  char type;
  std::int64_t size;
  std::string text;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) { return out << l.type << " " << l.size << " " << l.text; }

// GNU tar's "escape" quoting in the C locale.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: out += u >= 0x20 && u < 0x7f ? std::string(1, c) : fmt::format("\\{:03o}", u);
    }
  }
  return out;
}

// What extraction takes in: every entry the reader delivers, with all its content read. Whatever
// extraction refuses by the header alone counts as a refusal here too; GNU tar lists some of those
// otherwise, such as a hard link to "../x" as one to "x", and extracts others otherwise, such as a
// file named "a/." or "a\b".
Result<std::vector<Listed>> ourListing(std::string_view tar) {
  utils::MemoryReader source(tar);
  TarReader reader(source);
  std::vector<Listed> out;
  for (;;) {
    ASSIGN_OR_RETURN(const std::optional<TarEntry> entry, reader.next());
    if (!entry) return out;
    char buffer[4096];
    for (;;) {
      ASSIGN_OR_RETURN(const std::size_t n, reader.read(buffer));
      if (n == 0) break;
    }
    TRY(CheckEntry(*entry, true));
    Listed listed{'?', entry->size, escaped(entry->name)};
    switch (entry->typeflag) {
      case '0': listed.type = '-'; break;
      case '1':
        listed.type = 'h';
        listed.text += " link to " + escaped(entry->linkname);
        break;
      case '2':
        listed.type = 'l';
        listed.text += " -> " + escaped(entry->linkname);
        break;
      case '5': listed.type = 'd'; break;
      default: return failf("not extracted: typeflag {:#04x}", entry->typeflag);
    }
    out.push_back(std::move(listed));
  }
}

struct GnuListing {
  int exitCode = -1;
  std::vector<Listed> entries;
  std::string err;
};

// Reads "<modes> <uid>/<gid> <size> <time stamp> <text>". A time stamp is a date and a time, or one
// number beyond the calendar; GNU tar pads it to the widest one printed so far, which `stampWidth`
// keeps from line to line.
std::optional<Listed> parseLine(std::string_view line, std::size_t& stampWidth) {
  std::size_t pos = 0;
  const auto token = [&] {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    return line.substr(start, pos - start);
  };
  const std::string_view modes = token();
  token();  // owner
  const std::string_view size = token();
  const std::size_t stampStart = pos + 1;
  token();  // date
  const std::size_t afterDate = pos;
  const std::string_view time = token();
  if (time.size() < 8 || time[2] != ':' || time[5] != ':') pos = afterDate;
  stampWidth = std::max(stampWidth, pos - stampStart);
  const std::size_t textStart = stampStart + stampWidth + 1;
  if (modes.empty() || textStart > line.size()) return std::nullopt;
  Listed listed{modes[0], -1, std::string(line.substr(textStart))};
  std::from_chars(size.data(), size.data() + size.size(), listed.size);
  return listed;
}

GnuListing gnuListing(const testing::TempDir& dir, const std::string& tar) {
  const std::string path = dir / "archive.tar";
  testing::writeFile(path, tar);
  testing::RunOptions options;
  options.cwd = dir.path();
  options.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"LC_ALL", "C"}};
  const testing::RunResult run =
      testing::run({"/bin/tar", "--quoting-style=escape", "--numeric-owner", "--full-time", "-tvf", path}, options);
  GnuListing listing{run.exitCode, {}, run.err};
  std::size_t stampWidth = 0;
  for (const std::string& line : testing::lines(run.out)) {
    const std::optional<Listed> listed = parseLine(line, stampWidth);
    if (!listed) {
      listing.exitCode = -2;  // a line that is no entry: never equal to an accepted reading
      listing.err += "unparsed line: " + line + "\n";
      continue;
    }
    listing.entries.push_back(*listed);
  }
  return listing;
}

// Checks the rule on one archive and returns whether the reader accepted it.
bool agreesWithGnuTar(const testing::TempDir& dir, const std::string& tar) {
  const auto ours = ourListing(tar);
  if (!ours) return false;
  const GnuListing gnu = gnuListing(dir, tar);
  EXPECT_EQ(gnu.exitCode, 0) << "accepted here, but GNU tar says: " << gnu.err;
  EXPECT_EQ(*ours, gnu.entries);
  return true;
}

rt::Header sized(char type, std::string_view name, std::string_view sizeField) {
  std::string field(sizeField);
  field.resize(12, '\0');
  return rt::Header(type, name).raw(124, field);
}

std::string paxHeader(std::string_view records) { return rt::extension('x', records); }

// splitmix64: the same archives on every run and every machine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool oneIn(std::size_t n) { return below(n) == 0; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

// An archive with the offsets of its header blocks, so that mutations can aim at them.
struct Built {
  std::string bytes;
  std::vector<std::size_t> headers;

  void header(const rt::Header& h) {
    headers.push_back(bytes.size());
    bytes += h.block();
  }
  void extension(char type, std::string_view data, std::string_view padding = {}) {
    header(rt::Header(type, type == 'x' ? "PaxHeaders/x" : "././@LongLink").size(data.size()));
    bytes += rt::padded(std::string(data) + std::string(padding));
  }
};

std::string randomName(Random& random, bool beyondTheField) {
  static const char* const kParts[] = {"a",         "file.txt",  "dir",   "with space", "caf\xc3\xa9",
                                       "tab\there", "new\nline", "-dash", "x"};
  std::string name;
  for (std::size_t depth = 1 + random.below(3); depth > 0; --depth) {
    if (!name.empty()) name += '/';
    name += random.pick(kParts);
  }
  while (beyondTheField && name.size() <= 100) {
    name += '/';
    name.append(20 + random.below(50), static_cast<char>('a' + random.below(26)));
  }
  return name;
}

// A size field that GNU tar and the reader both read as `n`.
std::string sizeField(Random& random, std::uint64_t n) {
  std::string field;
  switch (random.below(n == 0 ? 7 : 5)) {
    case 0: field = fmt::format("{:011o}", n) + '\0'; break;
    case 1: field = fmt::format("{:>11o} ", n); break;
    case 2: field = fmt::format("{:012o}", n); break;
    case 3: field = fmt::format("{:o}", n) + "\0junk"s; break;
    case 4:
      field = "\x80"s + std::string(11, '\0');
      for (std::size_t i = 11; n != 0; --i, n >>= 8) field[i] = static_cast<char>(n & 0xff);
      break;
    case 5: field = std::string(12, '\0'); break;
    default: field = std::string(7, '\0') + "0016"; break;
  }
  field.resize(12, '\0');
  return field;
}

// Splits a long name into the ustar prefix and name fields, if some "/" allows it.
std::optional<std::pair<std::string, std::string>> splitName(const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    const std::size_t rest = name.size() - slash - 1;
    if (slash <= 155 && rest > 0 && rest <= 100) return std::pair(name.substr(0, slash), name.substr(slash + 1));
  }
  return std::nullopt;
}

// Appends one entry in a randomly chosen but well-formed encoding: every choice here is one both
// GNU tar and the reader accept and read alike.
void addEntry(Random& random, Built& out) {
  enum Kind { Regular, Directory, Symlink, Hardlink };
  const auto kind = static_cast<Kind>(random.below(4));
  std::string name = randomName(random, random.oneIn(4));
  const std::string link = kind == Symlink || kind == Hardlink ? randomName(random, random.oneIn(5)) : "";
  char type = '0';
  switch (kind) {
    case Regular: type = random.oneIn(2) ? '0' : '\0'; break;
    case Directory:
      type = random.pick({'5', '5', '0', '\0'});
      if (type != '5' || random.oneIn(2)) name += '/';
      break;
    case Symlink: type = '2'; break;
    case Hardlink: type = '1'; break;
  }
  std::string content;
  if (kind == Regular) {
    for (std::size_t n = random.oneIn(4) ? 0 : random.below(1200); n > 0; --n) {
      content += static_cast<char>(random.below(256));
    }
  }
  enum Style { Ustar, Gnu, V7 };
  const auto style = static_cast<Style>(random.below(3));

  std::string headerName = name.substr(0, 100);
  std::string headerLink = link.substr(0, 100);
  std::string prefix;
  std::string records;
  std::vector<std::pair<char, std::string>> longNames;  // 'L' or 'K' with its data
  bool longNamePaddedWithJunk = false;
  if (name.size() > 100 || random.oneIn(8)) {
    const auto split = style == Ustar ? splitName(name) : std::nullopt;
    switch (random.below(3)) {
      case 0:
        longNames.emplace_back('L', name + (random.oneIn(2) ? "\0"s : ""));
        longNamePaddedWithJunk = longNames.back().second.back() != '\0' && random.oneIn(3);
        break;
      case 1:
        if (split && name.size() > 100) {
          std::tie(prefix, headerName) = *split;
          break;
        }
        [[fallthrough]];
      default: records += rt::paxRecord("path", name); break;
    }
    if (name.size() <= 100 && !records.empty()) headerName = "shadowed";
  }
  if (link.size() > 100 || (!link.empty() && random.oneIn(8))) {
    if (random.oneIn(2)) {
      longNames.emplace_back('K', link + '\0');
    } else {
      records += rt::paxRecord("linkpath", link);
    }
  }
  std::string headerSize = sizeField(random, content.size());
  if (kind == Regular && random.oneIn(5)) {
    records += rt::paxRecord("size", std::to_string(content.size()));
    headerSize = sizeField(random, random.below(3000));
  } else if (kind == Hardlink) {
    headerSize = sizeField(random, random.below(3000));  // not read for a hard link
  } else if (kind != Regular) {
    headerSize = sizeField(random, 0);
  }
  if (random.oneIn(4)) records += rt::paxRecord(random.pick({"mtime", "atime"}), random.pick({"1.5", "-7", "0"}));
  if (random.oneIn(6)) records += rt::paxRecord(random.pick({"comment", "uname", "SCHILY.xattr.user.a"}), "v");

  if (random.oneIn(10)) out.extension('x', rt::paxRecord("path", "replaced-by-the-next-pax-header"));
  const bool paxFirst = random.oneIn(2);
  if (paxFirst && !records.empty()) out.extension('x', records);
  for (const auto& [longType, data] : longNames) {
    out.extension(longType, data, longNamePaddedWithJunk && longType == 'L' ? "zz" : "");
  }
  if (!paxFirst && !records.empty()) out.extension('x', records);

  rt::Header header(type, headerName);
  if (style == Gnu) header.gnuMagic();
  if (style == V7) header.noMagic();
  if (!prefix.empty()) header.prefix(prefix);
  header.linkname(headerLink).mode(random.pick({0644u, 0755u, 04755u, 0u})).raw(124, headerSize);
  if (random.oneIn(4)) header.raw(136, random.oneIn(2) ? std::string(12, '\xff') : "  1234567  \0"s);
  if (random.oneIn(4)) header.raw(108, "\x80\0\0\0\0\0\x03\xe8"s);
  header.sum(random.pick({rt::Header::Sum::Gnu, rt::Header::Sum::SpacePadded, rt::Header::Sum::Signed}));
  out.header(header);
  out.bytes += rt::padded(content);
}

Built randomArchive(Random& random) {
  Built out;
  for (std::size_t n = 1 + random.below(5); n > 0; --n) addEntry(random, out);
  switch (random.below(6)) {
    case 0: break;
    case 1: out.bytes += rt::zeroBlocks(1); break;
    case 2: out.bytes += rt::end() + "junk after the end"; break;
    default: out.bytes += rt::end(); break;
  }
  return out;
}

// Writes the unsigned checksum of the header block at `offset`.
void fixChecksum(std::string& bytes, std::size_t offset) {
  std::string block = bytes.substr(offset, rt::kBlock);
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  bytes.replace(offset + 148, 8, fmt::format("{:06o}", sum) + "\0 "s);
}

TEST(TarReaderGnuTar, GeneratedArchives) {
  testing::TempDir dir;
  Random random(20240501);
  for (int i = 0; i < 60; ++i) {
    const Built archive = randomArchive(random);
    SCOPED_TRACE(::testing::Message() << "archive " << i << ": " << ::testing::PrintToString(archive.bytes));
    EXPECT_TRUE(agreesWithGnuTar(dir, archive.bytes)) << ourListing(archive.bytes).error().message();
  }
}

// Damaged headers with their checksums made good again, so that each damage reaches the field it
// hits, and archives cut or interrupted: whatever the reader accepts, GNU tar must list alike.
TEST(TarReaderGnuTar, DamagedArchives) {
  using namespace std::literals;
  // Views, not C strings, so that the NUL bytes inside a field reach the header.
  static constexpr std::string_view kSizeFields[] = {"\0 5"sv,
                                                     "     "sv,
                                                     "5 x"sv,
                                                     "\x81\0\0\0\0\0\0\0\0\0\0\x05"sv,
                                                     "-5"sv,
                                                     "+5"sv,
                                                     "\0\0"
                                                     "5"sv,  // two NULs, then the digit 5
                                                     "5\t"sv,
                                                     "\t5"sv,
                                                     "05 "sv,
                                                     "7777777777777"sv};
  static const char kBytes[] = {'\0', ' ', '0', '5', '7', '8', '/', 'x', '\x80', '\xff', '\n', 'L', 'K', 'g'};
  static const char kTypes[] = {'0', '\0', '1', '2', '5', '6', 'x', 'L', 'K', 'g', '7', 'S', 'X', 'V', 'D'};
  testing::TempDir dir;
  Random random(7);
  for (int i = 0; i < 300; ++i) {
    Built archive = randomArchive(random);
    std::string& bytes = archive.bytes;
    for (std::size_t n = 1 + random.below(2); n > 0; --n) {
      const std::size_t at = archive.headers[random.below(archive.headers.size())];
      if (at + rt::kBlock > bytes.size()) break;  // cut off by an earlier damage
      switch (random.below(6)) {
        case 0: bytes[at + random.below(rt::kBlock)] = random.pick(kBytes); break;
        case 1: {
          std::string field(random.pick(kSizeFields));
          field.resize(12, '\0');
          bytes.replace(at + 124, 12, field);
          break;
        }
        case 2: bytes[at + 156] = random.pick(kTypes); break;
        case 3: bytes.insert(at, rt::zeroBlocks(1)); break;
        case 4: bytes.resize(random.below(bytes.size() + 1)); break;
        default: bytes[random.below(bytes.size())] ^= static_cast<char>(1 << random.below(8)); continue;
      }
      if (at + rt::kBlock <= bytes.size() && random.below(8) != 0) fixChecksum(bytes, at);
    }
    SCOPED_TRACE(::testing::Message() << "archive " << i << ": " << ::testing::PrintToString(bytes));
    agreesWithGnuTar(dir, bytes);
  }
}

TEST(TarReaderGnuTar, OddArchives) {
  const std::string hello = rt::file("hello", "hello");
  const std::string end = rt::end();
  const std::string latin = "caf\xc3\xa9";
  const std::string base256Size = "\x80"s + std::string(10, '\0') + "\x05";
  const auto longName = [](char c) { return std::string(90, c) + "/" + std::string(60, c); };
  struct Case {
    std::string name, tar;
    std::string wantError;  // empty: accepted, and GNU tar must list the same
  } cases[] = {
      // The archive this started from: GNU tar reads an empty size field and the next header.
      {"seven NULs, then digits, as size", sized('0', "f", std::string(7, '\0') + "0016").block() + hello + end, ""},
      {"spaces before the digits", sized('0', "f", "      5 ").block() + rt::padded("abcde") + end, ""},
      {"size without terminator", sized('0', "f", "000000000005").block() + rt::padded("abcde") + end, ""},
      {"digits, NUL, junk", sized('0', "f", "5\0junk"s).block() + rt::padded("abcde") + end, ""},
      {"one NUL before the digits", sized('0', "f", "\0 5"s).block() + rt::padded("abcde") + end,
       "tar: invalid size field in header of \"f\""},
      {"garbage after the digits", sized('0', "f", "5 x").block() + rt::padded("abcde") + end,
       "tar: invalid size field in header of \"f\""},
      {"base-256 size", sized('0', "f", base256Size).block() + rt::padded("abcde") + end, ""},
      {"name, link and prefix filling their fields",
       rt::Header('2', std::string(100, 'n')).prefix(std::string(155, 'p')).linkname(std::string(100, 't')).block() +
           end,
       ""},
      {"checksum with the signed sum", rt::Header('0', latin).sum(rt::Header::Sum::Signed).block() + end, ""},
      {"checksum of spaces", rt::Header('0', "f").checksum(std::string(8, ' ')).block() + end,
       "tar: damaged header block: checksum mismatch"},
      {"pax size override",
       paxHeader(rt::paxRecord("size", "5")) + rt::Header('0', "f").size(0).block() + rt::padded("abcde") + hello + end,
       ""},
      {"pax records repeated: the last wins",
       paxHeader(rt::paxRecord("path", "first") + rt::paxRecord("path", "second") + rt::paxRecord("size", "9") +
                 rt::paxRecord("size", "5")) +
           rt::Header('0', "f").block() + rt::padded("abcde") + end,
       ""},
      {"two pax headers: only the last applies",
       paxHeader(rt::paxRecord("path", "dropped")) + paxHeader(rt::paxRecord("linkpath", "kept")) +
           rt::symlink("l", "t") + end,
       ""},
      // GNU tar lists a link to "" rather than to "t"; extraction refuses it.
      {"empty pax link path", paxHeader(rt::paxRecord("linkpath", "")) + rt::symlink("l", "t") + end,
       "tar: empty symlink target"},
      // GNU tar takes an empty pax path for an empty name, which extraction refuses.
      {"empty pax path", paxHeader(rt::paxRecord("path", "")) + hello + end, "tar: empty entry name"},
      {"pax path over a long name",
       rt::extension('L', longName('a') + '\0') + paxHeader(rt::paxRecord("path", "p")) + hello + end, ""},
      {"long name and link",
       rt::extension('L', longName('a') + '\0') + rt::extension('K', longName('b') + '\0') + rt::symlink("l", "t") +
           end,
       ""},
      {"long name without NUL runs into the padding",
       rt::Header('L', "././@LongLink").size(3).block() + rt::padded("abcdef") + hello + end, ""},
      {"long name of exactly one block", rt::extension('L', std::string(512, 'x')) + hello + end, ""},
      {"empty long name", rt::extension('L', "") + hello + end, "tar: empty entry name"},
      {"v7 entries",
       rt::Header('\0', "v7file").noMagic().size(2).block() + rt::padded("hi") +
           rt::Header('\0', "v7dir/").noMagic().block() +
           rt::Header('1', "v7link").noMagic().linkname("v7file").block() + end,
       ""},
      {"v7 header ignores the prefix", rt::Header('0', "v7").noMagic().prefix("pre").block() + end, ""},
      {"GNU magic ignores the prefix", rt::Header('0', "gnu").gnuMagic().raw(345, "pre").block() + end, ""},
      {"NUL-typed directory with trailing slash", rt::Header('\0', "dir/").block() + hello + end, ""},
      {"regular typeflag, directory name", rt::Header('0', "dir/").mode(0700).block() + hello + end, ""},
      {"directory with a size", rt::Header('5', "d").size(600).block() + hello + end,
       "tar: size 600 of directory \"d\" is not 0"},
      {"symbolic link with content", rt::Header('2', "l").linkname("t").size(5).block() + rt::padded("abcde") + end,
       "tar: size 5 of symbolic link \"l\" is not 0"},
      {"hard link with a size field", rt::Header('1', "h").linkname("hello").size(600).block() + hello + end, ""},
      {"hard link with a pax size",
       paxHeader(rt::paxRecord("size", "5")) + rt::hardlink("h", "t") + rt::padded("abcde") + hello + end,
       "tar: size 5 of hard link \"h\" is not 0"},
      // GNU tar lists this hard link as one to "x"; extraction refuses it.
      {"hard link to a parent", rt::hardlink("h", "../x") + end,
       "tar: hardlink \"h\": tar: entry name \"../x\" escapes the destination"},
      // Listed alike, but extracted otherwise: GNU tar fails on this hard link and this file.
      {"hard link to f/.", hello + rt::hardlink("h", "hello/.") + end,
       "tar: hardlink \"h\": target \"hello/.\" is not a clean path"},
      {"file named a/.", rt::file("a/.", "x") + end, "tar: non-directory entry \"a/.\" ends in \"/.\""},
      {"hard link targets link(2) finds as cleaning does",
       hello + rt::hardlink("h1", "./hello") + rt::hardlink("h2", ".//hello") + end, ""},
      {"names GNU tar escapes", rt::file("a\nb\tc " + latin, "x") + end, ""},
      // Listed alike, but GNU tar makes a file "a\b" where other readers make "a/b".
      {"backslash in a name", rt::file("a\\b", "x") + end, "tar: entry name \"a\\\\b\" holds a backslash"},
      {"pax global header", rt::extension('g', rt::paxRecord("path", "g")) + hello + end,
       "tar: unsupported entry type 'g' for \"pax_global_header\""},
      {"volume label in a pax header", paxHeader(rt::paxRecord("GNU.volume.label", "v")) + hello + end,
       "tar: unsupported pax keyword \"GNU.volume.label\" at byte 0"},
      {"lone zero block, then a header", hello + rt::zeroBlocks(1) + hello + end,
       "tar: damaged archive: data after a zero block"},
      {"one zero block, then the end of the stream", hello + rt::zeroBlocks(1), ""},
      {"no end marker", hello, ""},
      {"junk after the end marker", hello + end + "junk", ""},
      {"only the end marker", end, ""},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool accepted = agreesWithGnuTar(dir, c.tar);
    if (c.wantError.empty()) {
      EXPECT_TRUE(accepted) << ourListing(c.tar).error().message();
    } else {
      const auto ours = ourListing(c.tar);
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().message(), c.wantError);
    }
  }
}

// GNU tar refuses an empty plain file, but a package is gzip data, and a gzip stream that holds
// nothing it lists as an empty archive; so does our reader.
TEST(TarReaderGnuTar, EmptyGzipStream) {
  const auto ours = ourListing("");
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_TRUE(ours->empty());
  const testing::RunResult gnu = testing::run(
      {"/bin/sh", "-c", "gzip -c </dev/null | /bin/tar -tvzf -"},
      testing::RunOptions{.cwd = "/", .env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, .stdinText = {}});
  EXPECT_EQ(gnu.exitCode, 0) << gnu.err;
  EXPECT_EQ(gnu.out, "");
}

}  // namespace
}  // namespace kolv::tarutils
