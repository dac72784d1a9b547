/*
 * Inflates one gzip member into memory and fails the test, while still returning the data produced
 * so far, when the stream ends early, is corrupt or has trailing bytes.
 */
#include "support/gunzip.hpp"

#include <zlib.h>

#include <array>

#include <gtest/gtest.h>

namespace kolv::testing {

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // Window bits 15 plus 16 tell zlib to accept only the gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    ADD_FAILURE() << "inflateInit2 failed";
    return {};
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::array<char, 65536> buffer;
  int rc = Z_OK;
  // Stops at Z_STREAM_END, or at any error such as Z_BUF_ERROR when the input runs out early.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip member: " << (zs.msg != nullptr ? zs.msg : "truncated");
  // One member must use up the whole input.
  EXPECT_EQ(zs.avail_in, 0U) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

}  // namespace kolv::testing
