/*
 * Tests TarReader against tar streams built by hand with the rawtar support helpers. Most tests go
 * through readAll, which calls next() for each header and drains that entry's content with read()
 * until it returns 0. The cases cover how L, K, x and g extension headers and ustar prefixes fold
 * into the delivered TarEntry, how strictly numeric fields are parsed, checksum variants, where
 * the archive ends, the size cap on extension data, and malformed pax records. Errors are compared
 * by their exact message text, so changing any reader message breaks these tests. FencedReader
 * sits under the reader to show that it reads no byte past a given offset.
 */
#include "common/tarUtils/tarReader.hpp"

#include <gtest/gtest.h>

#include "common/utils/reader.hpp"

#include "support/rawtar.hpp"

namespace kolv::tarutils {
namespace {

namespace rt = testing::rawtar;

// One delivered entry: the header next() returned, and every content byte read() gave for it
// before the next call to next().
struct Entry {
  TarEntry header;
  std::string content;
};

// Reads every entry and its whole content; the first error ends it.
Result<std::vector<Entry>> readAll(utils::Reader& source) {
  TarReader reader(source);
  std::vector<Entry> entries;
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<TarEntry> header, reader.next());
    // An empty optional from next() is the normal end of the archive; a failed call leaves readAll
    // through ASSIGN_OR_RETURN instead.
    if (!header) return entries;
    Entry entry{*std::move(header), {}};
    char buffer[100];  // smaller than a block, so reads end inside blocks
    for (;;) {
      ASSIGN_OR_RETURN(const std::size_t n, reader.read(buffer));
      // A return of 0 ends this entry's content; the expectations below show that the block
      // padding is never part of it.
      if (n == 0) break;
      entry.content.append(buffer, n);
    }
    entries.push_back(std::move(entry));
  }
}

// Reads an archive held in memory; the MemoryReader only has to live for this call, since readAll
// copies every content byte out.
Result<std::vector<Entry>> readAll(std::string_view tar) {
  utils::MemoryReader source(tar);
  return readAll(source);
}

// A source that fails any read past `limit` bytes: proves where the reader stops.
class FencedReader final : public utils::Reader {
 public:
  FencedReader(std::string_view data, std::size_t limit) : data_(data), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // A read that starts at or past the fence fails unless the data is already used up, so a
    // reader that stops exactly at the fence sees no error, while any attempt to look beyond it
    // fails.
    if (pos_ >= limit_ && pos_ < data_.size()) return failf("read past offset {}", limit_);
    // n never crosses the fence: with a limit of 10, pos_ at 8 and a 100-byte buffer, n is 2, and
    // the next read fails if more data remains.
    const std::size_t n = std::min({buffer.size(), limit_ - pos_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  // The offset of the first byte that may not be read.
  std::size_t limit_;
  // Bytes handed out so far; it never exceeds limit_ because n is capped by limit_ - pos_.
  std::size_t pos_ = 0;
};

// Each extension is checked against the entry it changes. L and K supply the name and the link
// target of the following symlink. The kept pax path and size replace the header's own name and
// size of 0. A g header is delivered as an entry of its own, with its records as content.
TEST(TarReader, DeliversEntriesWithExtensionsApplied) {
  // longName and longTarget can only reach the entry through the L and K headers, because the
  // symlink header itself is built with short names.
  const std::string longName = std::string(150, 'n') + "/file";
  const std::string longTarget = std::string(120, 't');
  // In order: a ustar prefix that is joined to the name with a slash; GNU magic, where the bytes
  // at offset 345 are not taken as a prefix; two headers with no magic and a NUL typeflag, one of
  // them a directory by its trailing slash; then the extension cases and a hard link whose
  // declared size of 700 is ignored.
  const std::string tar =
      rt::Header('0', "suffix.txt").prefix("some/prefix").size(3).block() + rt::padded("abc") +
      rt::Header('0', "gnu.txt").gnuMagic().raw(345, "not-a-prefix").block() +
      rt::Header('\0', "old-dir/").noMagic().block() + rt::Header('\0', "old-file").noMagic().size(2).block() +
      rt::padded("hi") + rt::extension('L', longName + '\0') + rt::extension('K', longTarget + '\0') +
      rt::symlink("short", "short-target") +
      rt::extension('x', rt::paxRecord("path", "pax/path") + rt::paxRecord("mtime", "1.5") +
                             rt::paxRecord("size", "5") + rt::paxRecord("uname", "someone")) +
      rt::Header('0', "header-name").size(0).block() + rt::padded("12345") +
      // Only the last pax header before an entry applies, as in GNU tar.
      rt::extension('x', rt::paxRecord("path", "dropped")) + rt::extension('x', rt::paxRecord("mtime", "1")) +
      rt::dir("kept-name/") + rt::extension('g', rt::paxRecord("comment", "global")) +
      // A hard link's size field is not read, so it claims no content.
      rt::Header('1', "hard").linkname("suffix.txt").size(700).block() + rt::Header('5', "d").block() +
      rt::Header('6', "fifo").mode(0600).block() +
      // A regular typeflag with a name ending in "/" is a directory.
      rt::Header('0', "slash-dir/").mode(0700).block() + rt::end();

  const auto entries = readAll(tar);
  ASSERT_TRUE(entries) << entries.error().message();
  // The fields expected for each delivered entry, in archive order; the x headers have no row
  // because they fold into the entry that follows them.
  struct Want {
    char type;
    std::string name, linkname, content;
    std::int64_t mode;
  } want[] = {
      {'0', "some/prefix/suffix.txt", "", "abc", 0644},
      {'0', "gnu.txt", "", "", 0644},
      {'5', "old-dir/", "", "", 0644},
      {'0', "old-file", "", "hi", 0644},
      {'2', longName, longTarget, "", 0777},
      {'0', "pax/path", "", "12345", 0644},
      {'5', "kept-name/", "", "", 0755},
      {'g', "pax_global_header", "", rt::paxRecord("comment", "global"), 0644},
      {'1', "hard", "suffix.txt", "", 0644},
      {'5', "d", "", "", 0644},
      {'6', "fifo", "", "", 0600},
      {'5', "slash-dir/", "", "", 0700},
  };
  // Twelve entries: the L, K and three x headers add none of their own.
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const Entry& got = (*entries)[i];
    EXPECT_EQ(got.header.typeflag, want[i].type);
    EXPECT_EQ(got.header.name, want[i].name);
    EXPECT_EQ(got.header.linkname, want[i].linkname);
    EXPECT_EQ(got.content, want[i].content);
    // The delivered size has to equal the bytes actually read, which ties the pax size of 5 to
    // "12345" and the ignored hard-link size of 700 to no content at all.
    EXPECT_EQ(got.header.size, static_cast<std::int64_t>(got.content.size()));
    EXPECT_EQ(got.header.mode, want[i].mode);
  }
}

// GNU tar lists the size of a link, device, pipe or directory and skips that much content after all
// but a directory; no reading agrees with it unless the size is 0.
TEST(TarReader, SizeOfEntriesWithoutContent) {
  // Five content bytes padded to one block, added after most headers so that the stream holds the
  // data the size claims and each failure comes from the size check alone.
  const std::string five = rt::padded("abcde");
  struct Case {
    std::string name, tar, want;
  } cases[] = {
      {"symbolic link", rt::Header('2', "l").linkname("t").size(5).block() + five,
       "tar: size 5 of symbolic link \"l\" is not 0"},
      {"named pipe", rt::Header('6', "p").size(5).block() + five, "tar: size 5 of named pipe \"p\" is not 0"},
      {"directory", rt::Header('5', "d").size(5).block(), "tar: size 5 of directory \"d\" is not 0"},
      {"regular typeflag, directory name", rt::Header('0', "r/").size(5).block() + five,
       "tar: size 5 of directory \"r/\" is not 0"},
      {"hard link with a pax size", rt::extension('x', rt::paxRecord("size", "5")) + rt::hardlink("h", "t") + five,
       "tar: size 5 of hard link \"h\" is not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hard-link case takes its size from a pax record, which shows the check runs on the size
    // after extensions are applied.
    const auto entries = readAll(c.tar + rt::end());
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), c.want);
  }
}

// The first entry has 3000 bytes, which take six 512-byte blocks (3072 bytes) with padding. Only
// 10 are read, so next() has to skip the other 2990 bytes and the padding to land on the header of
// "next".
TEST(TarReader, SkipsContentThatWasNotRead) {
  const std::string big(3000, 'b');
  const std::string tar = rt::file("big", big) + rt::file("next", "n") + rt::end();
  utils::MemoryReader source(tar);
  TarReader reader(source);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  char buffer[10];
  ASSERT_EQ(reader.read(buffer).value(), 10u);  // part of it only
  auto second = reader.next();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->name, "next");
  ASSERT_EQ(reader.read(buffer).value(), 1u);
  EXPECT_EQ(buffer[0], 'n');
  // A third call to next() reaches the end marker and gives an empty optional, not an error.
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each case puts one raw field into an otherwise valid header and checks whether next() accepts it
// and what size it yields. In the no-terminator case all 12 bytes are digits, octal 120, which
// reads as 80.
TEST(TarReader, NumericFields) {
  using namespace std::string_literals;
  // Writes a 12-byte size field at offset 124, padding shorter text to the full width with NULs.
  const auto sizeField = [](std::string_view raw) {
    std::string field(raw);
    field.resize(12, '\0');
    return rt::Header('0', "f").raw(124, field);
  };
  const std::string base256Big = "\x80\0\0\0\0\0\0\x01\0\0\0\0"s;  // 2^32
  const std::string base256Max = "\x80\0\0\0\x7f"s + std::string(7, '\xff');
  const std::string base256Over = "\x80\0\0\0\x80"s + std::string(7, '\0');  // 2^63
  const std::string base256Negative = std::string(11, '\xff') + "\xfe";      // -2
  const std::string invalidSize = "tar: invalid size field in header of \"f\"";
  // wantError is only checked when wantSize is negative.
  struct Case {
    std::string name;
    rt::Header header;
    std::int64_t wantSize;  // -1: refused
    std::string wantError;
  } cases[] = {
      {"plain octal", sizeField("00000000012"), 10, ""},
      {"leading spaces", sizeField("       12 "), 10, ""},
      // GNU tar reads a field that starts with two NULs as empty, whatever follows them.
      {"leading NULs", sizeField(std::string(5, '\0') + "12"), 0, ""},
      {"seven NULs, then digits", sizeField(std::string(7, '\0') + "0016"), 0, ""},
      {"spaces, NUL, then junk", sizeField("   \0junk"s), 0, ""},
      {"digits, NUL, then junk", sizeField("12\0junk"s), 10, ""},
      // GNU tar skips one leading NUL and reads 10; a reader stopping at the NUL reads 0.
      {"one NUL, then digits", sizeField("\0"s + "0000000012"), -1, invalidSize},
      {"one NUL, then spaces and digits", sizeField("\0 12"s), -1, invalidSize},
      {"spaces only", sizeField(std::string(12, ' ')), -1, invalidSize},
      {"base-256 marked by another top-bit byte", sizeField("\x81"s + std::string(10, '\0') + "\x0a"), -1, invalidSize},
      {"no terminator",
       sizeField("00000000012"
                 "0"),
       80, ""},
      {"blank field", sizeField(""), 0, ""},
      {"base-256", sizeField(base256Big), 4294967296, ""},
      {"base-256 largest", sizeField(base256Max), INT64_MAX, ""},
      {"base-256 overflow", sizeField(base256Over), -1, "tar: invalid size field in header of \"f\""},
      {"base-256 negative", sizeField(base256Negative), -1, "tar: invalid size field in header of \"f\""},
      {"digit 8", sizeField("00000000018"), -1, "tar: invalid size field in header of \"f\""},
      {"garbage after digits", sizeField("12 x"), -1, "tar: invalid size field in header of \"f\""},
      {"space inside digits", sizeField("1 2"), -1, "tar: invalid size field in header of \"f\""},
      {"mode", rt::Header('0', "f").raw(100, "07z4\0"), -1, "tar: invalid mode field in header of \"f\""},
      // GNU tar reads owners and times too, and calls a block with a broken one damaged.
      {"uid", rt::Header('0', "f").raw(108, "12x4567\0"s), -1, "tar: invalid uid field in header of \"f\""},
      {"uid beyond 32 bits", rt::Header('0', "f").raw(108, "\x80\0\0\x01\0\0\0\0"s), -1,
       "tar: invalid uid field in header of \"f\""},
      {"gid of spaces", rt::Header('0', "f").raw(116, std::string(8, ' ')), -1,
       "tar: invalid gid field in header of \"f\""},
      {"mtime", rt::Header('0', "f").raw(136, "1x\0"s), -1, "tar: invalid mtime field in header of \"f\""},
      {"negative base-256 mtime", rt::Header('0', "f").raw(136, std::string(12, '\xff')), 0, ""},
      {"device number of a file", rt::Header('0', "f").raw(329, "zz"), 0, ""},
      {"device number of a device", rt::Header('3', "f").raw(329, "zz"), -1,
       "tar: invalid devmajor field in header of \"f\""},
      {"star access time", rt::Header('0', "f").raw(476, "1x000000000 00000000000 "), -1,
       "tar: invalid atime field in header of \"f\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string block = c.header.block();  // no content follows: only the header is judged
    utils::MemoryReader source(block);
    TarReader reader(source);
    const auto header = reader.next();
    // A refused header makes next() itself fail, before any content is read.
    if (c.wantSize < 0) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(header) << header.error().message();
      ASSERT_TRUE(*header);
      EXPECT_EQ((*header)->size, c.wantSize);
    }
  }
}

// Every case is read through readAll, so a bad checksum gives one fixed message whatever the
// cause: zeroed, not octal, or a byte edited after the sum was taken.
TEST(TarReader, HeaderChecksum) {
  const std::string name = "caf\xc3\xa9";  // bytes above 127 tell the signed sum from the unsigned one
  using Sum = rt::Header::Sum;
  struct Case {
    std::string name, block;
    bool ok;
  } cases[] = {
      {"unsigned sum", rt::Header('0', name).block(), true},
      {"space padded", rt::Header('0', name).sum(Sum::SpacePadded).block(), true},
      {"signed sum", rt::Header('0', name).sum(Sum::Signed).block(), true},  // historic, and GNU tar takes it
      {"zeroed", rt::Header('0', name).checksum(std::string(8, '\0')).block(), false},
      {"not octal", rt::Header('0', name).checksum("0011x67\0").block(), false},
      {"byte changed after summing", rt::Header('0', name).block().replace(0, 1, 1, 'C'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = readAll(c.block + rt::end());
    if (c.ok) {
      ASSERT_TRUE(entries) << entries.error().message();
      // The name comes back with its two bytes above 127 unchanged.
      EXPECT_EQ(entries->at(0).header.name, name);
    } else {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().message(), "tar: damaged header block: checksum mismatch");
    }
  }
}

// Separates clean ends (end markers, a stream that stops at a block boundary, an empty stream)
// from cut streams, each reported with its own message. Data after a single zero block is damage,
// while anything after two is ignored.
TEST(TarReader, EndOfArchive) {
  const std::string one = rt::file("f", "data");
  struct Case {
    std::string name, tar, wantError;
  } cases[] = {
      {"two zero blocks", one + rt::end(), ""},
      {"end of stream at a boundary", one, ""},
      {"end of stream after one zero block", one + rt::zeroBlocks(1), ""},
      // GNU tar, too, lists a gzip stream that holds nothing as an empty archive.
      {"empty stream", "", ""},
      {"anything after the end marker", one + rt::end() + "trailing junk that is never read", ""},
      {"zero block then header", one + rt::zeroBlocks(1) + rt::file("g", "x") + rt::end(),
       "tar: damaged archive: data after a zero block"},
      {"zero block then junk block", one + rt::zeroBlocks(1) + rt::padded("x"),
       "tar: damaged archive: data after a zero block"},
      {"partial header", one + std::string(100, 'h'), "tar: unexpected end of archive"},
      {"partial block after a zero block", one + rt::zeroBlocks(1) + std::string(10, '\0'),
       "tar: unexpected end of archive"},
      {"content cut", rt::Header('0', "f").size(2000).block() + std::string(1000, 'c'),
       "tar: unexpected end of archive in \"f\""},
      {"padding cut", one.substr(0, 512 + 4), "tar: unexpected end of archive in \"f\""},
      {"long name without entry", rt::extension('L', "name"),
       "tar: unexpected end of archive after an extended header"},
      {"pax header then end marker", rt::extension('x', rt::paxRecord("path", "p")) + rt::end(),
       "tar: unexpected end of archive after an extended header"},
      {"pax data cut", rt::Header('x', "x").size(100).block() + std::string(50, '9'), "tar: unexpected end of archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = readAll(c.tar);
    if (c.wantError.empty()) {
      ASSERT_TRUE(entries) << entries.error().message();
    } else {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().message(), c.wantError);
    }
  }

  // Nothing past the second zero block is read, not even to look at it.
  const std::string tar = one + rt::end() + std::string(4096, 'j');
  // The fence sits right after the second zero block: the file's header and padded content plus
  // two blocks, so any read into the 4096 junk bytes fails.
  FencedReader fenced(tar, one.size() + 2 * rt::kBlock);
  const auto entries = readAll(fenced);
  ASSERT_TRUE(entries) << entries.error().message();
  // Only f is delivered; the zero blocks give no entry.
  EXPECT_EQ(entries->size(), 1u);
}

TEST(TarReader, ExtensionSizeLimit) {
  // A pax header of exactly the limit is read; one byte more is refused before any of it is read,
  // shown by a stream that holds no data after the header at all.
  const std::string prefix = "1048576 comment=";
  // The record's length counts the whole record: the 16 bytes of the prefix, the filler and the
  // newline add up to exactly kTarMaxExtensionSize, the 1048576 written in that prefix.
  const std::string exact = prefix + std::string(kTarMaxExtensionSize - prefix.size() - 1, 'c') + "\n";
  ASSERT_EQ(exact.size(), static_cast<std::size_t>(kTarMaxExtensionSize));
  const auto entries = readAll(rt::extension('x', exact) + rt::file("f", "") + rt::end());
  ASSERT_TRUE(entries) << entries.error().message();
  // The pax header at the limit is read and applied, so f is still the first entry.
  EXPECT_EQ(entries->at(0).header.name, "f");

  struct Case {
    char type;
    std::string want;
  } cases[] = {
      {'x', "tar: pax header of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {'L', "tar: long name of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {'K', "tar: long link name of 1048577 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The header claims one byte over the limit, but no data follows it. Getting the limit
    // message, not an end-of-archive message, shows that the size is checked before anything is
    // read.
    const auto refused = readAll(rt::Header(c.type, "big").size(kTarMaxExtensionSize + 1).block());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
  }
}

// Each bad record goes into one x header that comes before an empty file f; the byte offsets in
// the messages count from the start of the pax data.
TEST(TarReader, MalformedPaxRecords) {
  const std::string malformedAt0 = "tar: malformed pax header at byte 0";
  // paxRecord("path", "ok") is the 11-byte "11 path=ok\n", which is why anything wrong after it is
  // reported at byte 11.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"length too short", "5 a=b\n", malformedAt0},
      {"length too long", "7 a=b\n", malformedAt0},
      {"no newline", "6 a=bc", malformedAt0},
      {"no equals sign", "6 abc\n", malformedAt0},
      {"empty keyword", "6 =bc\n", malformedAt0},
      {"no length", "a=b\n", malformedAt0},
      {"no space after length", "6a=bc\n", malformedAt0},
      {"huge length", "99999999999999999999999 a=b\n", malformedAt0},
      {"negative length", "-6 a=b\n", malformedAt0},
      {"NUL in path", rt::paxRecord("path", std::string("a\0b", 3)), malformedAt0},
      {"second record", rt::paxRecord("path", "ok") + "3 x\n", "tar: malformed pax header at byte 11"},
      {"trailing NUL bytes", rt::paxRecord("path", "ok") + std::string(4, '\0'),
       "tar: malformed pax header at byte 11"},
      {"size not decimal", rt::paxRecord("size", "0x10"), "tar: invalid size in pax header at byte 0"},
      {"size overflow", rt::paxRecord("size", "9223372036854775808"), "tar: invalid size in pax header at byte 0"},
      {"sparse map", rt::paxRecord("GNU.sparse.major", "1"), "tar: sparse file \"f\" is not supported"},
      {"NUL in keyword", rt::paxRecord(std::string("pa\0th", 5), "x"), malformedAt0},
      {"empty size", rt::paxRecord("size", ""), "tar: invalid size in pax header at byte 0"},
      {"mtime not a number", rt::paxRecord("mtime", ".5"), "tar: invalid mtime in pax header at byte 0"},
      {"uid beyond 32 bits", rt::paxRecord("uid", "4294967296"), "tar: invalid uid in pax header at byte 0"},
      {"volume label", rt::paxRecord("GNU.volume.label", "v"),
       "tar: unsupported pax keyword \"GNU.volume.label\" at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sparse-map message names f because the pax record applies to the entry that follows it.
    const auto entries = readAll(rt::extension('x', c.data) + rt::file("f", "") + rt::end());
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), c.want);
  }
  // A header with the GNU sparse typeflag S is refused by name, even though its content is
  // present.
  const auto sparse = readAll(rt::Header('S', "s").size(10).block() + rt::padded("0123456789") + rt::end());
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message(), "tar: sparse file \"s\" is not supported");
}

}  // namespace
}  // namespace kolv::tarutils
