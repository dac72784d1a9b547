// Header encoding against blocks laid out by hand from the format's field table: where a name is
// split, when a pax header appears, what its records and name are, and how cut fields look.
#include "common/tarUtils/tarHeader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/tarLayout.hpp"

namespace kolv::tarutils {
namespace {

using testing::headerBlock;
using testing::octal;
using testing::padded;
using testing::paxBlock;
using testing::RawHeader;

// Builds a run of `n` copies of `c`, for names and targets of an exact length.
std::string rep(char c, std::size_t n) { return std::string(n, c); }

// The expected encoding when a value does not fit in ustar: a pax header block named `paxName`
// whose size is the record bytes, then the records padded to whole blocks, then the entry's own
// header.
std::string withPax(const std::string& paxName, const std::string& records, const RawHeader& entry) {
  // The extension must come before the entry it describes, so the concatenation order is part of
  // what is tested.
  return paxBlock(paxName, records.size()) + padded(records) + headerBlock(entry);
}

// Every case here must encode as one plain ustar header with no pax header. Worked split: a
// 150-byte name whose only slash is at byte 60 gives a 60-byte prefix (within 155) and an 89-byte
// name (within 100). Likewise 8589934591 is 8^11 - 1, written "77777777777", the largest value
// eleven octal digits hold.
TEST(EncodeHeader, PlainUstarEntries) {
  // 1700000000 written as eleven octal digits, shared by the cases that use that time.
  const std::string mtime = octal(1700000000, 11);
  struct Case {
    const char* what;
    TarHeader in;
    // Cases with mode 0644, size 0 or time 0 leave those fields out of `want`, so RawHeader's
    // defaults must match them.
    RawHeader want;
  } cases[] = {
      {"regular file",
       {"dir/file.txt", "", EntryType::Regular, 0640, 6, 1700000000},
       {.name = "dir/file.txt", .mode = "0000640", .size = "00000000006", .mtime = mtime}},
      {"directory",
       {"dir/", "", EntryType::Directory, 0755, 0, 1700000000},
       {.name = "dir/", .mode = "0000755", .mtime = mtime, .type = "5"}},
      {"symbolic link",
       {"link", "../target", EntryType::Symlink, 0777, 0, 1700000000},
       {.name = "link", .mode = "0000777", .mtime = mtime, .type = "2", .linkName = "../target"}},
      {"setuid, setgid and sticky bits",
       {"tool", "", EntryType::Regular, 07755, 0, 0},
       {.name = "tool", .mode = "0007755"}},
      {"name filling the field", {rep('n', 100), "", EntryType::Regular, 0644, 0, 0}, {.name = rep('n', 100)}},
      {"link target filling the field",
       {"l", rep('t', 100), EntryType::Symlink, 0777, 0, 0},
       {.name = "l", .mode = "0000777", .type = "2", .linkName = rep('t', 100)}},
      {"150 bytes with the only slash after 60",
       {rep('p', 60) + "/" + rep('s', 89), "", EntryType::Regular, 0644, 0, 0},
       {.name = rep('s', 89), .prefix = rep('p', 60)}},
      {"prefix of exactly 155 bytes",
       {rep('p', 155) + "/s", "", EntryType::Regular, 0644, 0, 0},
       {.name = "s", .prefix = rep('p', 155)}},
      {"directory keeps its slash in the suffix",
       {rep('p', 20) + "/" + rep('d', 90) + "/", "", EntryType::Directory, 0755, 0, 0},
       {.name = rep('d', 90) + "/", .mode = "0000755", .type = "5", .prefix = rep('p', 20)}},
      {"largest size and time in octal",
       {"big", "", EntryType::Regular, 0644, 8589934591, 8589934591},
       {.name = "big", .size = "77777777777", .mtime = "77777777777"}},
  };
  // One assertion serves every case, so the trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole encoding is compared byte for byte with the hand-laid block, so a wrong field,
    // padding or checksum shows up.
    EXPECT_EQ(encodeHeader(c.in), headerBlock(c.want));
  }
}

// Record lengths count themselves. "131 path=" plus 121 name bytes plus a newline is 131 bytes.
// With 990 name bytes the total would be 1000, but that takes four digits, so the length becomes
// 1001. The pax header's own name puts "PaxHeaders.0/" before the last path component, as in
// "d/PaxHeaders.0/f".
TEST(EncodeHeader, PaxRecordsForValuesThatDoNotFit) {
  // This name would split cleanly on its own. Once a pax header is needed it gets a path record
  // instead of a prefix and name split.
  const std::string splittable = rep('p', 60) + "/" + rep('s', 89);
  struct Case {
    const char* what;
    TarHeader in;
    // The full expected bytes, pax header and records included, not just the entry's block.
    std::string want;
  } cases[] = {
      {"directory whose only slash is its last byte",
       {rep('d', 120) + "/", "", EntryType::Directory, 0755, 0, 0},
       withPax(rep('d', 100), "131 path=" + rep('d', 120) + "/\n",
               {.name = rep('d', 100), .mode = "0000755", .type = "5"})},
      {"suffix too long; the cut name must not end in a slash",
       {rep('x', 99) + "/" + rep('y', 120), "", EntryType::Regular, 0644, 0, 0},
       withPax(rep('x', 99), "230 path=" + rep('x', 99) + "/" + rep('y', 120) + "\n",
               {.name = rep('x', 99) + std::string(1, '\0')})},
      {"only the first trailing slash of a cut field becomes NUL",
       {rep('x', 97) + "///" + rep('y', 120), "", EntryType::Regular, 0644, 0, 0},
       withPax(rep('x', 97) + "/Pa", "230 path=" + rep('x', 97) + "///" + rep('y', 120) + "\n",
               {.name = rep('x', 97) + std::string("\0//", 3)})},
      {"non-ASCII name",
       {"caf\xc3\xa9.txt", "", EntryType::Regular, 0644, 0, 0},
       withPax("PaxHeaders.0/caf.txt", "18 path=caf\xc3\xa9.txt\n", {.name = "caf.txt"})},
      {"long link target",
       {"l", rep('t', 150), EntryType::Symlink, 0777, 0, 0},
       withPax("PaxHeaders.0/l", "164 linkpath=" + rep('t', 150) + "\n",
               {.name = "l", .mode = "0000777", .type = "2", .linkName = rep('t', 100)})},
      {"size of 8^11 bytes",
       {"big", "", EntryType::Regular, 0644, 8589934592, 0},
       withPax("PaxHeaders.0/big", "19 size=8589934592\n", {.name = "big"})},
      {"time of 8^11 seconds",
       {"d/f", "", EntryType::Regular, 0644, 0, 8589934592},
       withPax("d/PaxHeaders.0/f", "20 mtime=8589934592\n", {.name = "d/f"})},
      {"negative time",
       {"d/", "", EntryType::Directory, 0755, 0, -1},
       withPax("d/PaxHeaders.0", "12 mtime=-1\n", {.name = "d/", .mode = "0000755", .type = "5"})},
      {"once a pax header is needed a long name gets a record, sorted by key, and no split",
       {splittable, rep('t', 150), EntryType::Symlink, 0777, 0, -1},
       withPax(rep('p', 60) + "/PaxHeaders.0/" + rep('s', 26),
               "164 linkpath=" + rep('t', 150) + "\n12 mtime=-1\n160 path=" + splittable + "\n",
               {.name = rep('p', 60) + "/" + rep('s', 39), .mode = "0000777", .type = "2", .linkName = rep('t', 100)})},
      {"record length of three digits",
       {rep('n', 989), "", EntryType::Regular, 0644, 0, 0},
       withPax("PaxHeaders.0/" + rep('n', 87), "999 path=" + rep('n', 989) + "\n", {.name = rep('n', 100)})},
      {"record length whose digits push it to four",
       {rep('n', 990), "", EntryType::Regular, 0644, 0, 0},
       withPax("PaxHeaders.0/" + rep('n', 87), "1001 path=" + rep('n', 990) + "\n", {.name = rep('n', 100)})},
  };
  // As above, the trace tells which case failed the shared assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encodeHeader(c.in), c.want);
  }
}

}  // namespace
}  // namespace kolv::tarutils
