// Taking packages out: names resolve against live rows before anything changes, the rows, their
// dependency rows and the signature go together, and a termination signal before the commit leaves
// all of it. The sqlite3 shell is the independent reader of the index.
#include "repo/utils/removePackages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/global/interrupt.hpp"
#include "repo/utils/indexFile.hpp"
#include "support/oracles.hpp"
#include "support/tempdir.hpp"

namespace kolv::repo::utils {
namespace {

using testing::exists;
using testing::readFile;
using testing::sql;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kFoo = "foo-1-1.x86_64.kolv.tar.gz";
constexpr const char* kBar = "bar-1-1.x86_64.kolv.tar.gz";

// A repository whose index holds foo twice (rows 1 and 3, as the schema allows), bar (row 2) and a
// deleted baz (row 4), each with one dependency row; signed, with the files of foo and bar.
class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "r").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "r/packages").c_str(), 0755), 0);
    auto opened = OpenIndexFile(repo(), IndexMode::ReadWrite);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "opening " + db() + ": open " + db() + ": No such file or directory");
    ASSERT_FALSE(exists(db())) << "the index must not be created";
    {
      auto created = database::RepoOpen(repo() + "/repo.db", database::OpenMode::Create);
      ASSERT_TRUE(created && (*created)->Upgrade());
    }
    sql(db(),
        "INSERT INTO packages(name, version, subversion, arch, size) VALUES"
        " ('foo','1','1','x86_64',1), ('bar','1','1','x86_64',1), ('foo','1','1','x86_64',1), "
        "('baz','1','1','x86_64',1);"
        "UPDATE packages SET deleted_at = '2024-05-01 13:45:12+00:00' WHERE name = 'baz';"
        "INSERT INTO dependencies(pkg_id, name) VALUES (1,'a'), (2,'b'), (3,'c'), (4,'d');");
    writeFile(dir / "r/packages" + std::string("/") + kFoo, "foo");
    writeFile(dir / "r/packages" + std::string("/") + kBar, "bar");
    writeFile(dir / "r/repo.db.sig", "signature\n");
    auto index = OpenIndexFile(repo(), IndexMode::ReadWrite);
    ASSERT_TRUE(index) << index.error().message();
    index_.emplace(std::move(*index));
  }

  std::string repo() const { return dir / "r"; }
  std::string db() const { return dir / "r/repo.db"; }
  std::vector<std::string> rows() const {
    return sql(db(), "SELECT 'p', id FROM packages UNION ALL SELECT 'd', pkg_id FROM dependencies ORDER BY 1, 2");
  }

  TempDir dir;
  std::optional<OpenIndex> index_;
};

TEST_F(RemoveTest, ResolvesEveryNameFirstAndEachOnce) {
  auto resolved = ResolvePackageFiles(*index_->connection, repo(), {kFoo, kBar, kFoo});
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_EQ(resolved->size(), 2U);
  EXPECT_EQ((*resolved)[0].file, kFoo);
  EXPECT_EQ((*resolved)[0].ids, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ((*resolved)[1].file, kBar);
  EXPECT_EQ((*resolved)[1].ids, (std::vector<std::uint64_t>{2}));

  // Row 5 holds a NUL in its name: escaped it reads as a plain name, but a path made of it would stop
  // at the NUL and name foo's file.
  sql(db(),
      "INSERT INTO packages(name, version, subversion, arch, size) VALUES ('foo' || char(0), '1', '1', "
      "'x86_64', 1);");
  struct Case {
    std::vector<std::string> files;
    std::string want;
  } refusals[] = {
      {{kFoo, "nope.kolv.tar.gz"}, "package file \"nope.kolv.tar.gz\" is not in the repository " + repo()},
      {{"baz-1-1.x86_64.kolv.tar.gz"},
       "package file \"baz-1-1.x86_64.kolv.tar.gz\" is not in the repository " + repo()},
      {{"packages/" + std::string(kFoo)},
       "\"packages/" + std::string(kFoo) + "\" is not a package file name: give the name as list prints it"},
      {{".."}, "\"..\" is not a package file name: give the name as list prints it"},
      {{"foo\\x00-1-1.x86_64.kolv.tar.gz"},
       "package file \"foo\\\\x00-1-1.x86_64.kolv.tar.gz\" is not in the repository " + repo()},
      {{""}, "\"\" is not a package file name: give the name as list prints it"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    auto refused = ResolvePackageFiles(*index_->connection, repo(), c.files);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.want);
  }
}

TEST_F(RemoveTest, RowsAndSignatureGoTogetherAndFilesAfter) {
  auto resolved = ResolvePackageFiles(*index_->connection, repo(), {kFoo});
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(SetAsideForRemoval(repo(), *resolved));
  const std::string foo = dir / "r/packages/" + std::string(kFoo);
  const std::string fooSetAside = dir / "r/packages/." + std::string(kFoo) + ".kolv-removing";
  EXPECT_TRUE(exists(fooSetAside));
  ASSERT_TRUE(RemoveFromIndex(*index_->connection, repo(), *resolved));
  EXPECT_EQ(rows(), (std::vector<std::string>{"d|2", "d|4", "p|2", "p|4"}));
  EXPECT_FALSE(exists(dir / "r/repo.db.sig"));
  EXPECT_TRUE(exists(fooSetAside)) << "a file went before its rows' commit";

  auto removed = RemovePackageFile(repo(), resolved->front());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(exists(foo));
  EXPECT_FALSE(exists(fooSetAside));
  EXPECT_TRUE(exists(dir / "r/packages/" + std::string(kBar)));
  removed = RemovePackageFile(repo(), resolved->front());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed) << "already gone is told apart";
}

// What a removal killed half way leaves is ended by the rows: a file whose rows are still live gets
// its name back, one whose rows are gone is removed; a file found in its place again is kept.
TEST_F(RemoveTest, InterruptedRemovalsAreFinishedOrUndoneByTheRows) {
  const std::string packages = dir / "r/packages/";
  const auto setAside = [&](const std::string& file) { return packages + "." + file + ".kolv-removing"; };
  auto resolved = ResolvePackageFiles(*index_->connection, repo(), {kFoo, kBar});
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_TRUE(SetAsideForRemoval(repo(), *resolved));
  // Only bar's rows went before the run died.
  ASSERT_TRUE(RemoveFromIndex(*index_->connection, repo(), {resolved->at(1)}));
  writeFile(packages + "stray", "x");
  // Never made by a removal: a directory under such a name must not stop every writer.
  ASSERT_EQ(::mkdir(setAside("planted.kolv.tar.gz").c_str(), 0755), 0);

  ASSERT_TRUE(FinishInterruptedRemovals(*index_->connection, repo()));
  EXPECT_EQ(readFile(packages + kFoo), "foo");
  EXPECT_FALSE(exists(setAside(kFoo)));
  EXPECT_FALSE(exists(packages + kBar));
  EXPECT_FALSE(exists(setAside(kBar)));
  EXPECT_TRUE(exists(packages + "stray")) << "only names of ours are touched";
  EXPECT_TRUE(exists(setAside("planted.kolv.tar.gz")));

  ASSERT_TRUE(SetAsideForRemoval(repo(), *resolved));
  writeFile(packages + kFoo, "new foo");
  ASSERT_TRUE(FinishInterruptedRemovals(*index_->connection, repo()));
  EXPECT_EQ(readFile(packages + kFoo), "new foo");
  EXPECT_FALSE(exists(setAside(kFoo)));
}

TEST_F(RemoveTest, TerminationSignalBeforeTheCommitChangesNothing) {
  const std::vector<std::string> before = rows();
  auto resolved = ResolvePackageFiles(*index_->connection, repo(), {kFoo, kBar});
  ASSERT_TRUE(resolved) << resolved.error().message();
  // In a child of its own, since the record of a signal lasts for the rest of the process.
  EXPECT_EXIT(
      {
        auto own = OpenIndexFile(repo(), IndexMode::ReadWrite);  // no connection shared across the fork
        if (!own) std::_Exit(2);
        const global::TerminationSignals signals;
        std::raise(SIGTERM);
        const Status status = RemoveFromIndex(*own->connection, repo(), *resolved);
        std::_Exit(!status && status.error().isInterrupted() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(exists(dir / "r/repo.db.sig"));
}

}  // namespace
}  // namespace kolv::repo::utils
