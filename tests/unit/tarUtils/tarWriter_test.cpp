// The tar writer's framing: content padded to whole blocks, the two end blocks, and its refusal of
// content that does not match the sizes its headers declared.
#include "common/tarUtils/tarWriter.hpp"

#include <gtest/gtest.h>

#include "support/memorySink.hpp"
#include "support/tarLayout.hpp"

namespace kolv::tarutils {
namespace {

// A regular-file header with mode 0644; the tests change only the name and the declared size,
// which the writer holds the content to.
TarHeader file(std::string name, std::int64_t size) {
  return TarHeader{std::move(name), "", EntryType::Regular, 0644, size, 0};
}

TEST(TarWriter, PadsContentAndEndsWithTwoZeroBlocks) {
  testing::MemorySink out;
  TarWriter writer(out);
  ASSERT_TRUE(writer.writeHeader(file("a", 5)));
  // Content may arrive in several writes as long as the total matches the declared size: "ab" and
  // "cde" make the 5 bytes of a.
  ASSERT_TRUE(writer.write("ab"));
  ASSERT_TRUE(writer.write("cde"));
  ASSERT_TRUE(writer.writeHeader(file("b", 512)));
  ASSERT_TRUE(writer.write(std::string(512, 'x')));
  ASSERT_TRUE(writer.writeHeader(file("c", 0)));
  ASSERT_TRUE(writer.close());
  // a's 5 bytes are padded to one block, b's 512 bytes fill one block exactly and need no padding,
  // and c with size 0 has no content block.
  EXPECT_EQ(out.bytes, encodeHeader(file("a", 5)) + testing::padded("abcde") + encodeHeader(file("b", 512)) +
                           std::string(512, 'x') + encodeHeader(file("c", 0)) + testing::endBlocks());
  ASSERT_TRUE(writer.close());
  // Five blocks of 512 bytes (three headers and two content blocks) plus the 1024 bytes of the end
  // blocks.
  EXPECT_EQ(out.bytes.size(), 5 * 512U + 1024U) << "a second close writes nothing";
}

TEST(TarWriter, RefusesContentThatDoesNotMatchTheHeader) {
  const std::string header = encodeHeader(file("f", 3));
  {
    SCOPED_TRACE("surplus bytes: the part that fits is written, then the write fails");
    testing::MemorySink out;
    TarWriter writer(out);
    ASSERT_TRUE(writer.writeHeader(file("f", 3)));
    const Status written = writer.write("abcd");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "tar entry f: content longer than the declared 3 bytes");
    // Only the 3 declared bytes reach the sink; the fourth is dropped.
    EXPECT_EQ(out.bytes, header + "abc");
  }
  {
    SCOPED_TRACE("missing bytes: no next header and no end blocks");
    testing::MemorySink out;
    TarWriter writer(out);
    ASSERT_TRUE(writer.writeHeader(file("f", 3)));
    ASSERT_TRUE(writer.write("a"));
    // Both the next header and close report the same 2-byte shortfall, and neither writes
    // anything.
    for (const Status& s : {writer.writeHeader(file("g", 0)), writer.close()}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "tar entry f: 2 of 3 bytes missing");
    }
    EXPECT_EQ(out.bytes, header + "a");
  }
  {
    SCOPED_TRACE("a failing sink stops the writer for good");
    testing::MemorySink out;
    // The sink takes exactly one 512-byte header block, so the first content write fails and close
    // repeats the same error.
    out.failAfter(512);
    TarWriter writer(out);
    ASSERT_TRUE(writer.writeHeader(file("f", 3)));
    for (const Status& s : {writer.write("abc"), writer.close()}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "memory sink full after 512 bytes");
    }
  }
}

}  // namespace
}  // namespace kolv::tarutils
