// A small signed repository made by the built kolv-repo, as a publisher would have it, for tests of
// what clients and mirrors see.
#pragma once

#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace kolv::testing {

struct SignedRepository {
  std::string dir;                 // the repository directory
  std::string name;                // the name it is signed as
  std::string publicKey;           // the public key file of the signing key
  std::vector<std::string> files;  // its package file names, in the order they were added
};

// Makes repository `name` in the sandbox with two packages, "hello" (two run-time dependencies) and
// "hello-utils" (a "-" in its name, none), and signs it with a fresh key; a step that fails fails
// the test.
SignedRepository makeSignedRepository(const Sandbox& box, const std::string& name);

}  // namespace kolv::testing
