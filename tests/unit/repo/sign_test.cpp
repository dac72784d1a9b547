// The index's signature: removed with any change to the index, made only of the committed index and
// only while the repository lock is held, and left alone by a signing that fails. sha256sum and the
// sqlite3 shell are the independent readers.
#include "repo/utils/sign.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/database/repo.hpp"
#include "common/signing/keys.hpp"
#include "support/hotJournal.hpp"
#include "support/openssl.hpp"  // fromHex and a fixed seed
#include "support/oracles.hpp"
#include "support/tempdir.hpp"
#include "unit/repo/heldLock.hpp"

namespace kolv::repo::utils {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::lines;
using testing::readFile;
using testing::sha256Of;
using testing::sql;
using testing::TempDir;
using testing::writeFile;

// 2024-05-01 13:45:12.5 UTC
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1714571112) + 500ms};

// Each test gets a fresh temporary directory holding an empty repo/ directory and a private key at
// keyPath(). The index does not exist until a test calls upgradeIndex, so tests that need one must
// call it first.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(repo().c_str(), 0755), 0);
    // The key is written here so that sign() can always load it; FailureKeepsThePreviousSignature
    // deletes it and calls writeKey again for every case.
    writeKey();
  }

  // Writes the private key of a fixed seed.
  void writeKey() {
    // The fixed-extent span takes the first 32 decoded bytes as the seed. A fixed seed gives the
    // same key in every run.
    const std::vector<std::uint8_t> seed = testing::fromHex(testing::kRfc8032Test1Seed);
    auto key = signing::PrivateKeyFromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(signing::WritePrivateKey(keyPath(), *key));
  }

  std::string repo() const { return tmp / "repo"; }
  std::string db() const { return tmp / "repo/repo.db"; }
  std::string sig() const { return tmp / "repo/repo.db.sig"; }
  std::string keyPath() const { return tmp / "keys/k"; }

  // Opens (creating) the index and brings it up to date, as repository commands start.
  void upgradeIndex() {
    // OpenMode::Create makes repo.db when it is absent. The lock LockAndUpgradeIndex returns is
    // released when `lock` goes out of scope at the end of this function, so the index is left
    // upgraded and unlocked, and a later sign() can take the lock.
    auto index = database::RepoOpen(db(), database::OpenMode::Create);
    ASSERT_TRUE(index) << index.error().message();
    auto lock = LockAndUpgradeIndex(**index, repo());
    ASSERT_TRUE(lock) << lock.error().message();
  }

  Status sign() {
    // ASSIGN_OR_RETURN hands a loading failure back as this Status, which is how the "no key" case
    // sees "loading signing key: ...". The repository name "main" and kNow are fixed so the
    // signature's lines can be predicted.
    ASSIGN_OR_RETURN(const signing::PrivateKey key, LoadSigningKey(keyPath()));
    return SignRepo(repo(), "main", key, kNow);
  }

  // The lines of the signature that name what was signed.
  void expectSigned(const std::string& sha256) {
    const std::vector<std::string> got = lines(readFile(sig()));
    ASSERT_EQ(got.size(), 7U);
    EXPECT_EQ(got[1], "repo: main");
    EXPECT_EQ(got[2], "file: repo.db");
    EXPECT_EQ(got[3], "sha256: " + sha256);
    EXPECT_EQ(got[4], "created: 2024-05-01T13:45:12Z");
  }

  TempDir tmp;
};

TEST_F(SignTest, InvalidateRepoSignatureRemovesOnlyTheSignature) {
  writeFile(sig(), "old\n");
  writeFile(db(), "index");
  ASSERT_TRUE(InvalidateRepoSignature(repo()));
  EXPECT_FALSE(exists(sig()));
  EXPECT_TRUE(exists(db()));
  EXPECT_TRUE(InvalidateRepoSignature(repo())) << "a missing signature is fine";

  // A directory at the signature's path cannot be removed as a file, so the call fails and reports
  // the path with the system's error text.
  ASSERT_EQ(::mkdir(sig().c_str(), 0755), 0);
  const Status removed = InvalidateRepoSignature(repo());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "remove " + sig() + ": Is a directory");
}

TEST_F(SignTest, UpgradeRemovesTheSignatureOnlyWhenItChangesTheIndex) {
  writeFile(sig(), "old\n");
  // The first upgrade creates the tables in an empty file, so it changes the index and must drop
  // the signature. The second upgrade finds nothing to do and must leave the signature alone.
  upgradeIndex();
  EXPECT_FALSE(exists(sig())) << "the new tables left the old signature";
  EXPECT_EQ(sql(db(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name"),
            (std::vector<std::string>{"dependencies", "packages"}));

  writeFile(sig(), "current\n");
  upgradeIndex();
  EXPECT_EQ(readFile(sig()), "current\n") << "an index already in shape lost its signature";
}

TEST_F(SignTest, LockAndUpgradeIndexHoldsTheLockUntilClosed) {
  auto index = database::RepoOpen(db(), database::OpenMode::Create);
  ASSERT_TRUE(index) << index.error().message();
  auto lock = LockAndUpgradeIndex(**index, repo());
  ASSERT_TRUE(lock) << lock.error().message();
  // lockedElsewhere opens the directory anew. flock locks belong to an open file, so it sees the
  // lock held through `lock` even from this same process.
  EXPECT_TRUE(testing::lockedElsewhere(repo()));
  lock->reset();
  EXPECT_FALSE(testing::lockedElsewhere(repo()));
}

TEST_F(SignTest, SignsTheCommittedIndex) {
  upgradeIndex();
  sql(db(), "INSERT INTO packages(name, sha256) VALUES ('a', 'x')");
  ASSERT_TRUE(sign());
  // With no transaction pending, the file's own sha256sum is the digest of the committed index.
  expectSigned(sha256Of(db()));

  // A writer killed inside its transaction left its change in the file: what is signed is the
  // index without it.
  testing::leaveHotJournal(db());
  // After leaveHotJournal, the file's bytes differ from the committed index, which the assertion
  // below checks.
  const std::string crashed = sha256Of(db());
  ASSERT_TRUE(sign());
  const std::string committed = testing::committedSha256(db());
  EXPECT_NE(committed, crashed);
  expectSigned(committed);
  // After signing, the sqlite3 shell reads only the committed row 'a'.
  EXPECT_EQ(sql(db(), "SELECT name FROM packages"), std::vector<std::string>{"a"});
}

TEST_F(SignTest, WaitsForTheRepositoryLock) {
  upgradeIndex();
  // The lock is held through a second open of the directory, so sign() on the other thread must
  // block. After 300 ms it has not finished and has written no signature. Once the holder lets go,
  // it must finish within 30 s.
  kolv::utils::Fd held = testing::holdLock(repo());
  auto signing = std::async(std::launch::async, [&] { return sign(); });
  EXPECT_EQ(signing.wait_for(300ms), std::future_status::timeout) << "signed while another held the lock";
  EXPECT_FALSE(exists(sig()));
  held.reset();
  ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
  const Status signedIndex = signing.get();
  ASSERT_TRUE(signedIndex) << signedIndex.error().message();
  expectSigned(sha256Of(db()));
}

TEST_F(SignTest, FailureKeepsThePreviousSignature) {
  struct Case {
    std::string name, setup, error, left;
  } cases[] = {
      {"no index", "rm repo/repo.db", "opening " + db() + ": open " + db() + ": No such file or directory",
       "repo.db.sig\n"},
      {"not an index", "echo 'not an index' > repo/repo.db", "reading " + db() + ": file is not a database",
       "repo.db\nrepo.db.sig\n"},
      {"no key", "rm keys/k", "loading signing key: open " + keyPath() + ": No such file or directory",
       "repo.db\nrepo.db.sig\n"},
  };
  // Each case starts from scratch. The key and index are rebuilt and a "previous" signature is
  // written. One breakage is applied, then sign() must fail with the exact message and leave the
  // signature's bytes and the repository's entries as listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This undoes the previous case's breakage, such as a removed key or a repo.db that is not an
    // index.
    ASSERT_EQ(testing::shell(tmp.path(), "rm -rf keys repo/repo.db").exitCode, 0);
    writeKey();
    upgradeIndex();
    writeFile(sig(), "previous\n");
    ASSERT_EQ(testing::shell(tmp.path(), c.setup).exitCode, 0);
    const Status signedIndex = sign();
    ASSERT_FALSE(signedIndex);
    EXPECT_EQ(signedIndex.error().message(), c.error);
    EXPECT_EQ(readFile(sig()), "previous\n");
    // ls -A lists dot files too, so any temporary file left by the failed signing would show up
    // here. In the "no index" case only the signature is listed, so signing did not create an
    // index.
    EXPECT_EQ(testing::shell(repo(), "ls -A").out, c.left);
  }
}

}  // namespace
}  // namespace kolv::repo::utils
