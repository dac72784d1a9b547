#include "common/package/fileName.hpp"

#include <gtest/gtest.h>

namespace kolv::package {
namespace {

TEST(PkgFormatName, JoinsTheFourTextsUnchanged) {
  EXPECT_EQ(PkgFormatName("hello", "1.0", "1", "x86_64"), "hello-1.0-1.x86_64.kolv.tar.gz");
  EXPECT_EQ(PkgFormatName("a-b", "2.0-rc.1", "", "any"), "a-b-2.0-rc.1-.any.kolv.tar.gz");
}

}  // namespace
}  // namespace kolv::package
