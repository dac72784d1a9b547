// Publishes the paths compiled into this binary to the harness, which reads them from the
// environment so that tests/support stays free of build-tree knowledge.
#include <cstdlib>

namespace {

const bool kPathsPublished = [] {
  ::setenv("KOLV_TEST_REPO_BIN", KOLV_REPO_BIN, 0);
  ::setenv("KOLV_TEST_BUILDER_BIN", KOLV_BUILDER_BIN, 0);
  ::setenv("KOLV_TEST_SOURCE_DIR", KOLV_SOURCE_DIR, 0);
  return true;
}();

}  // namespace
