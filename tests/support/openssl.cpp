/*
 * Test helpers for comparing with openssl: hex decoding, a PATH search for the openssl program,
 * and a runner that starts it with a fixed PATH.
 */
#include "support/openssl.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kolv::testing {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  // The loop condition stops before a lone final digit, so an odd-length input drops its last
  // digit after reporting the failure.
  EXPECT_EQ(hex.size() % 2, 0U) << hex;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

std::string findOpenssl() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // With no colon left, the whole remainder is consumed and the loop ends.
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    // Empty PATH entries, as in "a::b", are skipped.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

RunResult runOpenssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{findOpenssl()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child sees only this PATH.
  return run(argv, RunOptions{.cwd = cwd, .env = {{"PATH", "/usr/bin:/bin"}}, .stdinText = {}});
}

}  // namespace kolv::testing
