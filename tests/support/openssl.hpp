// The openssl command as an independent oracle for our hashing and signatures, and the RFC 8032 test
// vector that both sides must agree on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/run.hpp"

namespace kolv::testing {

// RFC 8032, section 7.1, test 1: secret key, public key, and the signature of the empty message.
inline constexpr std::string_view kRfc8032Test1Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kRfc8032Test1Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr std::string_view kRfc8032Test1Signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// Decodes hexadecimal digits; fails the test on anything else.
std::vector<std::uint8_t> fromHex(std::string_view hex);

// Returns the path of the openssl program found on PATH, or "" when there is none.
std::string findOpenssl();

// Runs openssl with `args` in `cwd`.
RunResult runOpenssl(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kolv::testing
