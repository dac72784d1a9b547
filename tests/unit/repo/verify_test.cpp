// The repository check: a signed repository of two packages, then one tampering at a time, each of
// which must come out as exactly its own report line. sha256sum and the sqlite3 shell are the
// independent readers and writers.
#include "repo/utils/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/database/repo.hpp"
#include "common/signing/keys.hpp"
#include "common/signing/signature.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/reader.hpp"
#include "repo/utils/sign.hpp"
#include "support/hotJournal.hpp"
#include "support/openssl.hpp"  // fromHex and a fixed seed
#include "support/oracles.hpp"
#include "support/tempdir.hpp"

namespace kolv::repo::utils {
namespace {

using testing::lines;
using testing::readFile;
using testing::sha256Of;
using testing::sql;
using testing::TempDir;
using testing::writeFile;

// kNow has no fraction of a second, so the signature's created line reads 2024-05-01T13:45:12Z.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1714571112)};
// These names are what addPackage builds as name-version-subversion.arch.kolv.tar.gz. For example,
// bar, 2, 1 and any give kBar.
constexpr const char* kFoo = "foo-1.0-1.x86_64.kolv.tar.gz";
constexpr const char* kBar = "bar-2-1.any.kolv.tar.gz";
// sha256sum of foo's bytes, "hello".
constexpr const char* kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// A fill of 0 gives the fixed-seed key that SignedRepo signs with. Any other fill gives a seed of
// 32 copies of that byte, and so a different key; 7 gives otherKey. On failure the failure is
// recorded and a default-constructed key is returned.
signing::PrivateKey keyFromSeed(std::uint8_t fill) {
  std::vector<std::uint8_t> seed = testing::fromHex(testing::kRfc8032Test1Seed);
  if (fill != 0) seed.assign(32, fill);
  auto key = signing::PrivateKeyFromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_TRUE(key) << key.error().message();
  return key ? *key : signing::PrivateKey{};
}

// A repository "main" holding foo (5 bytes, one dependency) and bar (3 bytes), signed.
class SignedRepo {
 public:
  // The constructor adds foo first and bar second, giving package rows 1 and 2 and dependency rows
  // 1 and 2. The expected report lines below cite these row numbers. Failures in the constructor
  // are recorded with EXPECT and construction goes on.
  SignedRepo() {
    EXPECT_EQ(::mkdir(repo().c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(packages().c_str(), 0755), 0);
    auto index = database::RepoOpen(db(), database::OpenMode::Create);
    EXPECT_TRUE(index && (*index)->Upgrade());
    addPackage("foo", "1.0", "1", "x86_64", "hello");
    addPackage("bar", "2", "1", "any", "bye");
    sign();
  }

  std::string repo() const { return tmp / "main"; }
  std::string db() const { return repo() + "/repo.db"; }
  std::string sig() const { return repo() + "/repo.db.sig"; }
  std::string packages() const { return repo() + "/packages"; }
  std::string file(const std::string& name) const { return packages() + "/" + name; }

  // Writes the package file (when `content` is set) and indexes it with the file's size and digest.
  void addPackage(const std::string& name, const std::string& version, const std::string& subversion,
                  const std::string& arch, const std::string& content) {
    const std::string path = file(name + "-" + version + "-" + subversion + "." + arch + ".kolv.tar.gz");
    writeFile(path, content);
    // The digest comes from sha256sum of the written file, so the row agrees with the file's bytes
    // until a case tampers with them.
    addRow(name, version, subversion, arch, sha256Of(path), static_cast<std::int64_t>(content.size()));
  }

  void addRow(const std::string& name, const std::string& version, const std::string& subversion,
              const std::string& arch, const std::string& sha256, std::int64_t size) {
    auto index = database::RepoOpen(db(), database::OpenMode::ReadWrite);
    ASSERT_TRUE(index);
    database::RepoModelPkgs row{
        .Name = name, .Version = version, .Subversion = subversion, .Arch = arch, .Sha256 = sha256, .Size = size};
    ASSERT_TRUE((*index)->Create(row));
    // The dependency takes its pkg_id from the ID that Create filled into `row`. Each package gets
    // one "libc" ">=2" dependency.
    database::RepoModelDependencies dependency{.PkgId = row.ID, .Name = "libc", .VersionConstraint = ">=2"};
    ASSERT_TRUE((*index)->Create(dependency));
  }

  void sign() {
    auto signed_ = SignRepo(repo(), "main", keyFromSeed(0), kNow);
    ASSERT_TRUE(signed_) << signed_.error().message();
    signedDigest = lines(readFile(sig())).at(3).substr(8);
  }

  VerifyReport verify(const std::string& name, const signing::PublicKey& key) const {
    auto report = VerifyRepo(repo(), name, key);
    EXPECT_TRUE(report) << report.error().message();
    // If VerifyRepo returns an error, the failure is recorded and a report with the single problem
    // "<failed>" is returned. The case's comparison then fails visibly while the loop goes on to
    // the next case.
    return report ? *report : VerifyReport{.problems = {"<failed>"}};
  }

  TempDir tmp;
  std::string signedDigest;
};

// Each case builds a fresh signed repository, applies one tampering and verifies it. The problems
// must equal the wanted lines in order, the package count must match, and the index's bytes must
// be unchanged.
TEST(VerifyRepo, EachTamperingIsItsOwnReportLine) {
  const signing::PublicKey key = keyFromSeed(0).Public();
  const signing::PublicKey otherKey = keyFromSeed(7).Public();
  struct Case {
    std::string name;
    std::function<void(SignedRepo&)> tamper;
    std::function<std::vector<std::string>(const SignedRepo&)> want;
    std::string verifyName = "main";
    const signing::PublicKey* key = nullptr;  // the signing key's public half when null
    // This is the package count the report gives. Cases that add rows raise it, and the
    // hot-journal case expects 0 because the index is not checked there.
    std::size_t packages = 2;
  } cases[] = {
      {"untouched", [](SignedRepo&) {}, [](const SignedRepo&) { return std::vector<std::string>{}; }},
      {"index changed after signing", [](SignedRepo& r) { sql(r.db(), "PRAGMA user_version = 7"); },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.db() + ": SHA-256 " + sha256Of(r.db()) + " is not the " + r.signedDigest +
                                         " signed"};
       }},
      {"signature line changed",
       [](SignedRepo& r) {
         std::string text = readFile(r.sig());
         // 29 is the length of "created: 2024-05-01T13:45:12Z" (9 + 20). Moving one second keeps
         // the line well formed, so only the signature check fails.
         text.replace(text.find("created: 2024-05-01T13:45:12Z"), 29, "created: 2024-05-01T13:45:13Z");
         writeFile(r.sig(), text);
       },
       [&](const SignedRepo& r) {
         return std::vector<std::string>{r.sig() + ": the signature does not verify with key " + key.ID};
       }},
      {"another key", [](SignedRepo&) {},
       [&](const SignedRepo& r) {
         // The signature names the key that made it, so a verifier given another key reports both
         // IDs instead of a bare mismatch.
         return std::vector<std::string>{r.sig() + ": signed by key " + key.ID + ", not by key " + otherKey.ID};
       },
       "main", &otherKey},
      {"another repository name", [](SignedRepo&) {},
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.sig() + ": signed as repository \"main\", not \"other\""};
       },
       "other"},
      {"signature missing", [](SignedRepo& r) { ASSERT_EQ(::unlink(r.sig().c_str()), 0); },
       [](const SignedRepo& r) { return std::vector<std::string>{r.sig() + ": missing: the index is not signed"}; }},
      {"signature file too large to be one",
       [](SignedRepo& r) { writeFile(r.sig(), readFile(r.sig()) + std::string(4096, '#')); },
       [](const SignedRepo& r) {
         // Appending 4096 bytes puts the file past the limit whatever the signature's own length
         // is.
         return std::vector<std::string>{r.sig() + ": larger than 4096 bytes: not a signature"};
       }},
      {"a good signature of another file",
       [](SignedRepo& r) {
         const auto index = kolv::utils::openFile(r.db(), O_RDONLY);
         ASSERT_TRUE(index);
         kolv::utils::FdReader reader(index->get(), r.db());
         // The signer, repository name and index bytes are all right, and only the file name
         // "other.db" differs. The digest and signature both check out, so the file-name line is
         // the only report.
         const auto other = signing::Sign(keyFromSeed(0), "main", "other.db", reader, kNow);
         ASSERT_TRUE(other) << other.error().message();
         writeFile(r.sig(), other->Marshal());
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.sig() + ": signs the file \"other.db\", not \"repo.db\""};
       }},
      {"signature cut short",
       [](SignedRepo& r) {
         const std::string text = readFile(r.sig());
         writeFile(r.sig(), text.substr(0, text.rfind("signature: ")));
       },
       [](const SignedRepo& r) { return std::vector<std::string>{r.sig() + ": malformed: line 7: missing"}; }},
      {"package file missing", [](SignedRepo& r) { ASSERT_EQ(::unlink(r.file(kFoo).c_str()), 0); },
       [](const SignedRepo& r) { return std::vector<std::string>{r.file(kFoo) + ": missing"}; }},
      {"package file one byte longer", [](SignedRepo& r) { writeFile(r.file(kFoo), "hello!"); },
       [](const SignedRepo& r) { return std::vector<std::string>{r.file(kFoo) + ": 6 bytes, the index says 5"}; }},
      {"package file changed in place", [](SignedRepo& r) { writeFile(r.file(kFoo), "jello"); },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.file(kFoo) + ": SHA-256 " + sha256Of(r.file(kFoo)) + ", the index says " +
                                         kHelloSha256};
       }},
      {"link in place of a package file, to the right bytes",
       [](SignedRepo& r) {
         // The link leads to the very bytes the index records, yet the entry is reported by its
         // own type, a symbolic link.
         ASSERT_EQ(::rename(r.file(kFoo).c_str(), (r.tmp / "elsewhere").c_str()), 0);
         ASSERT_EQ(::symlink((r.tmp / "elsewhere").c_str(), r.file(kFoo).c_str()), 0);
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.file(kFoo) + ": not a regular file (symbolic link)"};
       }},
      {"pipe in place of a package file",
       [](SignedRepo& r) {
         ASSERT_EQ(::unlink(r.file(kFoo).c_str()), 0);
         ASSERT_EQ(::mkfifo(r.file(kFoo).c_str(), 0644), 0);
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.file(kFoo) + ": not a regular file (named pipe)"};
       }},
      {"what no row names",
       [](SignedRepo& r) {
         // These are entries that no row names. The wanted lines are in byte order of path ('.'
         // sorts before 'e', 'l' and 's'). The note depends on the form of the name: a temporary
         // name, a .kolv-removing leftover, or a directory. The .x directory with a removal-style
         // name is still reported as a directory.
         writeFile(r.file("extra"), "x");
         writeFile(r.file(".foo-1.0-1.x86_64.kolv.tar.gz.AbCdEfGh"), "half");
         ASSERT_EQ(::mkdir(r.file("sub").c_str(), 0755), 0);
         writeFile(r.file("line\nbreak"), "x");
         writeFile(r.file(".old-1-1.any.kolv.tar.gz.kolv-removing"), "old");
         ASSERT_EQ(::mkdir(r.file(".x.kolv.tar.gz.kolv-removing").c_str(), 0755), 0);
       },
       [](const SignedRepo& r) {
         // The name holding a line feed is quoted with the line feed escaped as \n, so the report
         // keeps one line per problem.
         return std::vector<std::string>{
             r.file(".foo-1.0-1.x86_64.kolv.tar.gz.AbCdEfGh") +
                 ": not named by the index (a temporary file an interrupted writer left)",
             r.file(".old-1-1.any.kolv.tar.gz.kolv-removing") +
                 ": not named by the index (a package file an interrupted removal left)",
             r.file(".x.kolv.tar.gz.kolv-removing") + ": not named by the index (directory)",
             r.file("extra") + ": not named by the index",
             fmt::format("\"{}\": not named by the index", r.file("line\\nbreak")),
             r.file("sub") + ": not named by the index (directory)",
         };
       }},
      {"packages directory missing", [](SignedRepo& r) { ASSERT_TRUE(kolv::utils::removeAll(r.packages())); },
       [](const SignedRepo& r) {
         // The missing directory is reported once, and then each file the index names is reported
         // missing, bar before foo.
         return std::vector<std::string>{r.packages() + ": missing", r.file(kBar) + ": missing",
                                         r.file(kFoo) + ": missing"};
       }},
      {"packages/ a plain file",
       [](SignedRepo& r) {
         ASSERT_TRUE(kolv::utils::removeAll(r.packages()));
         writeFile(r.packages(), "");
       },
       [](const SignedRepo& r) {
         // When packages/ cannot be opened as a directory, the open error is the only line and no
         // per-file line follows.
         return std::vector<std::string>{fmt::format("open {}: Not a directory", r.packages())};
       }},
      {"row naming a file outside packages/",
       [](SignedRepo& r) {
         // Following the name would find a file with the recorded bytes.
         writeFile(r.repo() + "/evil-1-1.x86_64.kolv.tar.gz", "evil");
         // The row name "../evil" builds the file name "../evil-1-1.x86_64.kolv.tar.gz", which is
         // refused as not a plain file name without being followed. Re-signing makes the row the
         // only problem, and it counts as package 3.
         r.addRow("../evil", "1", "1", "x86_64", sha256Of(r.repo() + "/evil-1-1.x86_64.kolv.tar.gz"), 4);
         r.sign();
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{
             r.db() +
             ": package row 3 names the file \"../evil-1-1.x86_64.kolv.tar.gz\", which is not a plain "
             "file name"};
       },
       "main", nullptr, 3},
      {"two rows for one file, one recording another digest",
       [](SignedRepo& r) {
         // Rows 3 and 4 both name foo's file. Row 3 agrees with it, so only row 4's recorded
         // digest of 64 'f's is reported, and the count is 4.
         r.addRow("foo", "1.0", "1", "x86_64", sha256Of(r.file(kFoo)), 5);
         r.addRow("foo", "1.0", "1", "x86_64", std::string(64, 'f'), 5);
         r.sign();
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{r.file(kFoo) + ": SHA-256 " + sha256Of(r.file(kFoo)) + ", the index says " +
                                         std::string(64, 'f')};
       },
       "main", nullptr, 4},
      {"package values no add-to-repo writes",
       [](SignedRepo& r) {
         // Re-signing after the update keeps the signature valid. The upper-case digest and the
         // negative size each give a row line, and the 3-byte file no longer matches the size of
         // -1.
         sql(r.db(), "UPDATE packages SET sha256 = upper(sha256), size = -1 WHERE name = 'bar'");
         r.sign();
       },
       [](const SignedRepo& r) {
         const std::string upper = sql(r.db(), "SELECT sha256 FROM packages WHERE name = 'bar'").at(0);
         return std::vector<std::string>{
             r.db() + ": package row 2: SHA-256 \"" + upper + "\" is not 64 lower-case hexadecimal digits",
             r.db() + ": package row 2: size -1 is negative",
             r.file(kBar) + ": 3 bytes, the index says -1",
         };
       }},
      {"dependency rows no add-to-repo writes",
       [](SignedRepo& r) {
         // These become dependency rows 3, 4 and 5 after the constructor's two. x'ff' and x'c0'
         // are not UTF-8, and 'LIBC' is upper case. Row 1's "libc" for package 1 is reported as a
         // second entry of row 3's "LIBC".
         sql(r.db(),
             "INSERT INTO dependencies(pkg_id, name, version_constraint) VALUES "
             "(1, 'LIBC', '>=3'), (2, x'ff', ''), (2, 'zlib', x'c0')");
         r.sign();
       },
       [](const SignedRepo& r) {
         return std::vector<std::string>{
             r.db() + ": dependency row 5 of package row 2: constraint \"\\xc0\" is not UTF-8 text",
             r.db() + ": dependency row 4 of package row 2: name \"\\xff\" is not UTF-8 text",
             r.db() + ": dependency row 3 of package row 1: name \"LIBC\" is not in lower case",
             r.db() +
                 ": dependency row 1 of package row 1: name \"libc\" is a second entry for \"LIBC\" "
                 "(dependency row 3)",
         };
       }},
      {"hot journal beside the index", [](SignedRepo& r) { testing::leaveHotJournal(r.db()); },
       [](const SignedRepo& r) {
         // Only the journal is reported and the package count is 0. The loop's byte comparison
         // also shows that verifying did not roll the journal back.
         return std::vector<std::string>{r.db() +
                                         "-journal: a writer was interrupted inside a transaction; the index is not "
                                         "checked until a command that changes the repository rolls it back"};
       },
       "main", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRepo r;
    // This checks that foo's file has the expected bytes before any tampering, so later digest
    // lines rest on a known start.
    ASSERT_EQ(sha256Of(r.file(kFoo)), kHelloSha256);
    c.tamper(r);
    // The index is read after tampering, since some tamperings rewrite it. Verifying must leave
    // these bytes as they are.
    const std::string indexBefore = readFile(r.db());
    const VerifyReport report = r.verify(c.verifyName, c.key ? *c.key : key);
    EXPECT_EQ(report.problems, c.want(r));
    EXPECT_EQ(report.packages, c.packages);
    EXPECT_TRUE(readFile(r.db()) == indexBefore) << "verifying changed the index";
  }
}

// These are conditions that end the check as an error rather than a report. The cases share one
// repository and run in order: the second moves repo.db away, and the third writes an empty
// repo.db in its place.
TEST(VerifyRepo, WhatStopsTheCheckIsAnError) {
  const signing::PublicKey key = keyFromSeed(0).Public();
  SignedRepo r;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string repo, want;
  } cases[] = {
      {"no repository", [] {}, r.tmp / "absent", "open " + (r.tmp / "absent") + ": No such file or directory"},
      {"no index", [&] { ASSERT_EQ(::rename(r.db().c_str(), (r.tmp / "moved").c_str()), 0); }, r.repo(),
       "opening " + r.db() + ": open " + r.db() + ": No such file or directory"},
      {"index that is no index", [&] { writeFile(r.db(), ""); }, r.repo(),
       "reading " + r.db() + ": not a repository index: it has no packages table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto report = VerifyRepo(c.repo, "main", key);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kolv::repo::utils
