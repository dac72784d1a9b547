// A tree large enough for many compression blocks, packed with one, two and several workers: the
// archives must be the same bytes, and gzip and GNU tar must accept them and give the tree back.
#include <fcntl.h>

#include <random>

#include <gtest/gtest.h>

#include "common/tarUtils/gzipWriter.hpp"
#include "common/tarUtils/sink.hpp"
#include "common/tarUtils/tar.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "support/gunzip.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::tarutils {
namespace {

TEST(ParallelPack, AnyNumberOfWorkersGivesTheSameArchive) {
  testing::TempDir tmp;
  const std::string src = tmp / "src";
  std::mt19937 random(11);
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {} of a file that compresses\n", i);
  // About 2.5 MB: text and random files of uneven sizes, so that blocks end inside entries.
  for (int i = 0; i < 12; ++i) {
    std::string noise(static_cast<std::size_t>(40'000 + 7'919 * i), '\0');
    for (char& c : noise) c = static_cast<char>(random());
    testing::writeFile(fmt::format("{}/d{}/noise{}", src, i % 3, i), noise);
    testing::writeFile(fmt::format("{}/d{}/text{}", src, i % 4, i), text.substr(0, 150'000 + 10'007 * i));
  }

  std::vector<std::string> archives;
  for (const unsigned workers : {1U, 2U, 7U}) {
    archives.push_back(tmp / fmt::format("out{}.tar.gz", workers));
    auto fd = utils::openFile(archives.back(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    FdSink sink(fd->get(), archives.back());
    const Status packed = Tar(src, {&sink}, PackOptions{.workers = workers});
    ASSERT_TRUE(packed) << packed.error().message();
  }
  const std::string first = testing::readFile(archives[0]);
  EXPECT_GT(testing::gunzip(first).size(), 10 * kGzipBlockSize) << "the tree spans many blocks";
  EXPECT_EQ(testing::readFile(archives[1]), first);
  EXPECT_EQ(testing::readFile(archives[2]), first);

  testing::RunOptions options;
  options.cwd = tmp.path();
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  const auto tested = testing::run({"/bin/gzip", "-t", archives[2]}, options);
  EXPECT_EQ(tested.exitCode, 0) << tested.err;
  ASSERT_TRUE(utils::mkdirAll(tmp / "out", 0755));
  const auto extracted = testing::run({"/bin/tar", "-xzf", archives[2], "-C", tmp / "out"}, options);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  const auto compared = testing::run({"/usr/bin/diff", "-r", src, tmp / "out"}, options);
  EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
}

}  // namespace
}  // namespace kolv::tarutils
