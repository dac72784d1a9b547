/*
 * Assembles ustar header blocks field by field from texts the test supplies, fills in their
 * checksum, and takes archives apart again by walking 512-byte headers and their padded content.
 * place writes each field. headerBlock computes the checksum last, because the sum covers every
 * other byte. splitEntries reads each size with fieldText to step from one header to the next.
 */
#include "support/tarLayout.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace kolv::testing {

namespace {

void place(std::string& block, std::size_t offset, std::size_t length, const std::string& text) {
  // A text longer than its field fails the test but is still cut to the field length.
  EXPECT_LE(text.size(), length) << "field at " << offset << " too long in the test's own layout";
  // The count replaced equals the length of the inserted text, so the block stays 512 bytes; a
  // shorter text leaves the field's trailing NULs.
  block.replace(offset, std::min(text.size(), length), text.substr(0, length));
}

}  // namespace

std::string headerBlock(const RawHeader& h) {
  std::string block(512, '\0');
  place(block, 0, 100, h.name);
  place(block, 100, 8, h.mode);
  place(block, 108, 8, h.uid);
  place(block, 116, 8, h.gid);
  place(block, 124, 12, h.size);
  place(block, 136, 12, h.mtime);
  place(block, 156, 1, h.type);
  place(block, 157, 100, h.linkName);
  place(block, 257, 6, h.magic);
  place(block, 263, 2, h.version);
  place(block, 265, 32, h.uname);
  place(block, 297, 32, h.gname);
  place(block, 329, 8, h.devMajor);
  place(block, 337, 8, h.devMinor);
  place(block, 345, 155, h.prefix);
  // The sum is taken with the checksum field as eight spaces, as ustar defines it.
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  // Six octal digits, a NUL and a space fill all eight bytes; the spaces alone add 8 * 32 = 256,
  // so even an empty block gives "000400".
  block.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return block;
}

std::string paxBlock(const std::string& name, std::size_t dataSize) {
  RawHeader h;
  h.name = name;
  h.mode = "0000000";
  // Eleven digits leave the twelfth byte NUL; for example, 30 bytes give "00000000036".
  h.size = octal(static_cast<long long>(dataSize), 11);
  h.type = std::string(1, 'x');  // not `= "x"`: g++ 12 at -O3 reports a false -Wrestrict there
  // Cleared device fields stay all NUL in the block.
  h.devMajor.clear();
  h.devMinor.clear();
  return headerBlock(h);
}

std::string padded(std::string_view data) {
  std::string out(data);
  // The outer modulo gives exact multiples, including empty data, no padding; for example, 700
  // bytes get 324 NULs.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string endBlocks() { return std::string(1024, '\0'); }

std::string octal(long long value, int digits) { return fmt::format("{:0{}o}", value, digits); }

std::vector<RawEntry> splitEntries(const std::string& tar) {
  std::vector<RawEntry> entries;
  const std::string zeros(512, '\0');
  std::size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    std::string header = tar.substr(pos, 512);
    // The walk stops at the first all-zero block, which the check below requires to start the
    // two-block end marker.
    if (header == zeros) break;
    // strtoull stops at the first non-octal character, so a field with no digits gives size 0.
    const std::size_t size = std::strtoull(fieldText(header, 124, 12).c_str(), nullptr, 8);
    pos += 512;
    if (pos + size > tar.size()) {
      ADD_FAILURE() << "entry content runs past the end of the stream";
      return entries;
    }
    entries.push_back({std::move(header), tar.substr(pos, size)});
    // Content is skipped rounded up to whole blocks: 1 byte skips 512, 512 skips 512, and 0 skips
    // nothing.
    pos += (size + 511) / 512 * 512;
  }
  // Everything after the last entry must be exactly 1024 NULs, so a missing block or any trailing
  // bytes fail the test.
  EXPECT_EQ(tar.substr(pos), endBlocks()) << "the stream must end with exactly two zero blocks";
  return entries;
}

std::string fieldText(const std::string& header, std::size_t offset, std::size_t length) {
  const std::string field = header.substr(offset, length);
  return field.substr(0, field.find('\0'));
}

std::string entryName(const RawEntry& entry) {
  const std::string prefix = fieldText(entry.header, 345, 155);
  const std::string name = fieldText(entry.header, 0, 100);
  // ustar splits a long path between prefix and name, and the "/" between them is not stored.
  return prefix.empty() ? name : prefix + "/" + name;
}

}  // namespace kolv::testing
