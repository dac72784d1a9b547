// Decoding works one four-character group at a time; each group yields up to three bytes, and a group
// with padding must be the last one.
#include "common/signing/base64.hpp"

#include <openssl/crypto.h>

#include <array>

namespace kolv::signing {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : kPad;
    out += kPad;
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Reserved once so that key material is never left behind in a buffer given up by a reallocation.
  out.reserve(text.size() / 4 * 3 + 3);
  const auto illegalAt = [&out](std::size_t offset) {
    OPENSSL_cleanse(out.data(), out.size());
    return failf("illegal base64 data at input byte {}", offset);
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t groupStart = pos;
    std::uint32_t bits = 0;
    std::size_t chars = 0;  // data characters in this group
    bool padded = false;
    while (chars < 4 && !padded) {
      if (pos == text.size()) return illegalAt(groupStart);  // a group cut short: the padding is missing
      const char c = text[pos];
      const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
      if (value >= 0) {
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        ++chars;
        ++pos;
        continue;
      }
      // Padding may only follow two or three data characters.
      if (c != kPad || chars < 2) return illegalAt(pos);
      if (chars == 2) {
        // One data byte: "==" is required.
        if (pos + 1 == text.size()) return illegalAt(text.size());
        if (text[pos + 1] != kPad) return illegalAt(pos);
        pos += 2;
      } else {
        pos += 1;
      }
      if (pos != text.size()) return illegalAt(pos);  // nothing may follow the padding
      padded = true;
    }
    // Left-align the group in 24 bits; the low bits of the last character beyond the data are dropped.
    bits <<= 6 * (4 - chars);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (chars >= 3) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (chars == 4) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

}  // namespace kolv::signing
