#include "common/signing/base64.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace kolv::signing {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648, section 10.
TEST(Base64, PublishedVectors) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64Encode(bytesOf(c.plain)), c.encoded);
    auto decoded = base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytesOf(c.plain));
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  for (const std::size_t size : {256, 255, 254}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    const std::string encoded = base64Encode(data);
    EXPECT_EQ(encoded.size(), (size + 2) / 3 * 4);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, data);
  }
}

TEST(Base64, IgnoresUnusedLowBitsOfLastCharacter) {
  struct Case {
    std::string_view encoded, plain;
  } cases[] = {{"Zh==", "f"}, {"Zv==", "f"}, {"Zm9=", "fo"}, {"Zm9vYh==", "foob"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto decoded = base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, bytesOf(c.plain));
  }
}

TEST(Base64, ReportsOffsetOfFailure) {
  struct Case {
    std::string_view encoded;
    std::size_t offset;
  } cases[] = {
      {"Zm9v!mFy", 4},      // character outside the alphabet
      {"Zm9vYmF-", 7},      // URL-safe alphabet is not accepted
      {"Zm9 vYmFy", 3},     // no white space inside
      {"Zm9vYmFy\n", 8},    // nor line breaks
      {"Zm9vYg", 4},        // missing padding: the group that is cut short
      {"Zm9vYmE", 4},       //
      {"Zm9vY", 4},         //
      {"Zm9vYg=", 7},       // one "=" where "==" is needed: the end of the input
      {"Zm9vYg=A", 6},      // second padding character wrong: the first "="
      {"Zm9vYg==Zm9v", 8},  // data after the padding
      {"Zm8=Zg==", 4},      //
      {"Zm9vYg===", 8},     // too much padding
      {"=Zm9", 0},          // padding in place of data
      {"Z===", 1},          //
      {"Zm9v=", 4},         //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    auto decoded = base64Decode(c.encoded);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace kolv::signing
