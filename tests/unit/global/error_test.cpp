/*
 * Tests the Error type and the Result helpers: system errors built from an operation, path and
 * errno; wrap, which prefixes context while keeping kind, errno and subject; and the TRY_WRAP and
 * ASSIGN_OR_RETURN macros, which return a failed Result early from the calling function.
 */
#include "common/global/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace kolv {
namespace {

Result<int> failsWithEnoent() { return failSystem("open", "/x/y", ENOENT); }

Result<int> addsContext() {
  TRY_WRAP(failsWithEnoent(), "loading signing key");
  return 1;
}

Result<int> assigns(bool ok) {
  // On failure the error is returned unchanged, so value + 1 runs only for the 41 case, giving 42.
  ASSIGN_OR_RETURN(const int value, ok ? Result<int>(41) : failsWithEnoent());
  return value + 1;
}

// `contexts` counts how often the context was built.
Result<int> assignsWithContext(bool ok, int& contexts) {
  const auto context = [&] {
    ++contexts;
    return std::string("reading /x");
  };
  // The context expression is evaluated only when the Result fails, which the counter in the test
  // checks.
  ASSIGN_OR_RETURN_WRAP(const int value, ok ? Result<int>(41) : failsWithEnoent(), context());
  return value + 1;
}

TEST(Error, SystemErrorsNameOperationPathAndReason) {
  // The message is the operation, the path, then the strerror text for the errno.
  const auto e = Error::system("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(e.is(ENOENT));
  EXPECT_FALSE(e.is(EEXIST));
  EXPECT_EQ(e.kind(), ErrorKind::System);
}

TEST(Error, WrappingKeepsKindErrnoAndSubject) {
  const auto r = addsContext();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loading signing key: open /x/y: No such file or directory");
  EXPECT_TRUE(r.error().is(ENOENT));
  EXPECT_TRUE(Error("x", ErrorKind::RecordNotFound).wrap("ctx").isRecordNotFound());
  // TRY_WRAP set no subject, so it stays empty; about sets one, and a later wrap keeps it while
  // prefixing 'ctx: ' to the message.
  EXPECT_EQ(r.error().subject(), "");
  const Error about = Error::system("open", "/x/y", ENOENT).about("entry").wrap("ctx");
  EXPECT_EQ(about.subject(), "entry");
  EXPECT_EQ(about.message(), "ctx: open /x/y: No such file or directory");
  EXPECT_TRUE(about.is(ENOENT));
}

TEST(Error, AssignOrReturnPropagates) {
  EXPECT_EQ(assigns(true).value(), 42);
  EXPECT_EQ(assigns(false).error().message(), "open /x/y: No such file or directory");

  int contexts = 0;
  EXPECT_EQ(assignsWithContext(true, contexts).value(), 42);
  EXPECT_EQ(contexts, 0);  // built on failure only
  const auto wrapped = assignsWithContext(false, contexts);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "reading /x: open /x/y: No such file or directory");
  EXPECT_TRUE(wrapped.error().is(ENOENT));
  EXPECT_EQ(contexts, 1);
}

}  // namespace
}  // namespace kolv
