// Runs a piece of a test in a child process without root's privileges, so that permission rules
// (write permission, setuid bits cleared on write) apply as they do for an ordinary packager even
// when the suite runs as root.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kolv::testing {

// Runs `body` in a forked child and returns the text it returned (by convention "" for success,
// else an error message). When the tests run as root, the child first gives everything below
// `tree` to the user and group 65534, keeping modes, and switches to them. Returns nothing when
// the child cannot switch (the caller skips the test). `body` must not use test assertions.
std::optional<std::string> runUnprivileged(const std::string& tree, const std::function<std::string()>& body);

}  // namespace kolv::testing
