// generate-key and sign-repo as users run them, with the openssl command as an independent verifier
// of what a client would check.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hotJournal.hpp"
#include "support/oracles.hpp"
#include "support/sandbox.hpp"

namespace kolv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Every run in the sandbox finds no config file, so this line opens each expected log and each
// refusal adds exactly one line after it.
const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";

// Uses lstat, so a symlink is not followed, and keeps the permission, setuid, setgid and sticky
// bits while dropping the file-type bits. When lstat fails, st stays zeroed, so the result is 0
// and the test fails.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a shell snippet in `dir`; the snippet's exit status decides.
std::string keyId(const std::string& publicKeyFile) {
  // A public key file must have exactly three lines, and the id is the second line with its "# id:
  // " prefix cut off. The at(1) call throws when the file has fewer lines.
  const auto fileLines = lines(readFile(publicKeyFile));
  EXPECT_EQ(fileLines.size(), 3U);
  return fileLines.at(1).substr(std::string("# id: ").size());
}

class SigningTest : public ::testing::Test {
 protected:
  // A fixed file-creation mask, inherited by the programs, makes the modes below exact.
  void SetUp() override { savedMask_ = ::umask(022); }
  // Restores the test runner's own mask, so a later test or suite is not left with 022.
  void TearDown() override { ::umask(savedMask_); }
  // Holds the mask that SetUp replaced.
  mode_t savedMask_ = 0;
  // The fixture is built anew for each test, so every test starts with its own empty sandbox.
  Sandbox box;
};

TEST_F(SigningTest, GenerateKeyWritesBothFilesAndTellsWhereThePublicKeyGoes) {
  // The key path is relative, so it resolves inside the sandbox, and the missing "keys" directory
  // must be created by the program.
  const auto r = box.repo({"generate-key", "keys/repo.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string priv = box / "keys/repo.key";
  const std::string id = keyId(priv + ".pub");
  // The id is exactly 16 lowercase hex characters.
  EXPECT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(r.out, "Key id:      " + id + "\nPrivate key: " + priv + " (keep this secret)\nPublic key:  " + priv +
                       ".pub\n\nInstall the public key on client machines as:\n  /etc/kolv/keys/" + id + ".pub\n");
  EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig));
  // The mask alone would let a new directory come out as 0755, so 0700 shows that the program
  // narrows the key directory itself.
  EXPECT_EQ(modeOf(box / "keys"), 0700U);
  EXPECT_EQ(modeOf(priv), 0600U);
  EXPECT_EQ(modeOf(priv + ".pub"), 0644U);

  // A second run refuses to overwrite and leaves both files as they were.
  const std::string privBefore = readFile(priv), pubBefore = readFile(priv + ".pub");
  const auto again = box.repo({"generate-key", "keys/repo.key"});
  // Refusal is exit 1 with nothing on stdout and the open error on stderr. The files are compared
  // byte for byte, so a partial rewrite would also be caught.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(logLines(again.err),
              ElementsAre(kNoConfig, "[repo] [generateKey] ERROR: open " + priv + ": File exists"));
  EXPECT_EQ(readFile(priv), privBefore);
  EXPECT_EQ(readFile(priv + ".pub"), pubBefore);
}

TEST_F(SigningTest, SignedIndexVerifiesWithOpensslAndAnyChangeBreaksIt) {
  ASSERT_EQ(box.repo({"generate-key", "signing.key"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "main"}).exitCode, 0);
  const auto r = box.repo({"sign-repo", "main", "signing.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string id = keyId(box / "signing.key.pub");
  EXPECT_EQ(r.out, "Signed " + (box / "main/repo.db") + " as repository \"main\" with key " + id + "\n");

  // Checks the signature file line by line: a fixed header, the repo name, the file name, the
  // digest, a UTC timestamp, the key id and the signature.
  const std::string sig = readFile(box / "main/repo.db.sig");
  const auto sigLines = lines(sig);
  ASSERT_EQ(sigLines.size(), 7U);
  EXPECT_EQ(sigLines[0], "kolv-signature-v1");
  EXPECT_EQ(sigLines[1], "repo: main");
  EXPECT_EQ(sigLines[2], "file: repo.db");
  // The digest is computed by sha256sum, so the program's own hashing is not used to check itself.
  const auto digest = shell(box.root(), "sha256sum main/repo.db | cut -d' ' -f1");
  EXPECT_EQ(sigLines[3], "sha256: " + lines(digest.out).at(0));
  EXPECT_THAT(sigLines[4], MatchesRegex("created: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(sigLines[5], "keyid: " + id);
  // The 11-character "signature: " prefix plus 88 base64 characters, which encode 64 bytes, gives
  // 99.
  EXPECT_EQ(sigLines[6].size(), 99U);
  EXPECT_EQ(modeOf(box / "main/repo.db.sig"), 0644U);

  // What a client does: wrap the public key as SubjectPublicKeyInfo and verify lines 1-6.
  std::string payload;
  // The signed bytes are the first six lines, each with its newline. The seventh line carries the
  // signature and is not part of the payload.
  for (int i = 0; i < 6; ++i) payload += sigLines[i] + "\n";
  writeFile(box / "v/payload", payload);
  writeFile(box / "v/sig.b64", sigLines[6].substr(std::string("signature: ").size()) + "\n");
  writeFile(box / "v/pub.b64", lines(readFile(box / "signing.key.pub")).at(2).substr(44) + "\n");
  // Decodes the signature and the raw public key from base64, prepends a fixed 12-byte header so
  // that openssl can read the key as DER, and then converts it to PEM.
  const auto prepared = shell(box / "v",
                              "openssl base64 -d -in sig.b64 -out sig.bin && openssl base64 -d -in pub.b64 -out pub.raw"
                              " && printf '\\060\\052\\060\\005\\006\\003\\053\\145\\160\\003\\041\\000' > pub.der"
                              " && cat pub.raw >> pub.der && openssl pkey -pubin -inform DER -in pub.der -out pub.pem");
  ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
  // -rawin makes openssl verify the payload bytes themselves rather than a digest of them.
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in payload -sigfile sig.bin";
  EXPECT_EQ(shell(box / "v", verify).exitCode, 0);
  // The flipped positions are the first byte, byte 20, the middle, the first newline and the final
  // newline. Each one must be covered by the signature.
  for (std::size_t pos :
       {std::size_t{0}, std::size_t{20}, payload.size() / 2, payload.find('\n'), payload.size() - 1}) {
    SCOPED_TRACE(pos);
    std::string changed = payload;
    // Flipping the low bit always changes the byte; for example a '\n' (0x0A) becomes 0x0B.
    changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
    writeFile(box / "v/payload", changed);
    // openssl exits with 1 when a signature does not verify.
    EXPECT_EQ(shell(box / "v", verify).exitCode, 1);
  }
}

TEST_F(SigningTest, NameDefaultsToTheDirectoryAndIsCheckedFirst) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", ".hidden"}).exitCode, 0);
  // The mode is 0600 so that the permission check passes and the parse of the key content is what
  // fails.
  writeFile(box / "bad.key", "no key here\n", 0600);

  // Each case pins which check runs first. Case 3 pairs a bad name with a bad key and must report
  // the name. Case 4 has a good name and reports the key. Case 5 has a good name and key and
  // reports the missing index. So the order is name, then key, then index.
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } refusals[] = {
      {{"sign-repo", ".hidden", "k"},
       R"([repo] [signRepo] ERROR: repository name ".hidden" is not usable: name ".hidden" must not start with '.')"},
      {{"sign-repo", "/", "k"},
       R"([repo] [signRepo] ERROR: repository name "/" is not usable: name "/" contains disallowed character '/')"},
      {{"sign-repo", ".hidden", "bad.key", "--name", "a b"},
       R"([repo] [signRepo] ERROR: repository name "a b" is not usable: name "a b" contains disallowed character ' ')"},
      {{"sign-repo", ".hidden", "bad.key", "--name", "ok"},
       R"([repo] [signRepo] ERROR: loading signing key: malformed key file: expected "kolv-ed25519-private-key-v1" followed by an id and base64 key material)"},
      {{"sign-repo", "missing", "k"},
       "[repo] [signRepo] ERROR: opening " + (box / "missing/repo.db") + ": open " + (box / "missing/repo.db") +
           ": No such file or directory"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.logged);
    const auto r = box.repo(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, c.logged));
  }
  // None of the refusals above wrote a signature, not even an empty one.
  EXPECT_FALSE(exists(box / ".hidden/repo.db.sig"));

  // --name replaces the directory name, so a directory whose own name is refused can still be
  // signed under a usable name.
  const auto named = box.repo({"sign-repo", ".hidden", "k", "--name", "core"});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr(" as repository \"core\" with key "));
  EXPECT_EQ(lines(readFile(box / ".hidden/repo.db.sig")).at(1), "repo: core");
}

TEST_F(SigningTest, KeyReadableByOthersIsRefusedAndOldSignatureKept) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "r"}).exitCode, 0);
  ASSERT_EQ(box.repo({"sign-repo", "r", "k"}).exitCode, 0);
  const std::string before = readFile(box / "r/repo.db.sig");
  // This chmod comes after a successful signing, so the later refusal must leave that signature
  // intact.
  ASSERT_EQ(::chmod((box / "k").c_str(), 0644), 0);

  const auto r = box.repo({"sign-repo", "r", "k"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(logLines(r.err),
              ElementsAre(kNoConfig, "[repo] [signRepo] ERROR: loading signing key: private key " + (box / "k") +
                                         " is accessible by other users (mode -rw-r--r--); chmod 600 it"));
  EXPECT_EQ(readFile(box / "r/repo.db.sig"), before);
}

TEST_F(SigningTest, KeyThatIsNoSmallRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "r"}).exitCode, 0);
  ASSERT_EQ(box.repo({"sign-repo", "r", "k"}).exitCode, 0);
  const std::string before = readFile(box / "r/repo.db.sig");
  // Opening a FIFO for reading blocks until a writer appears, so the type must be checked without
  // blocking on it.
  ASSERT_EQ(::mkfifo((box / "pipe").c_str(), 0600), 0);
  // 3 GiB of nothing, owner-only: it used to be read whole into memory.
  writeFile(box / "big", readFile(box / "k"), 0600);
  ASSERT_EQ(::truncate((box / "big").c_str(), 3LL << 30), 0);
  struct Case {
    std::string key, error;
  } cases[] = {
      {box / "pipe", (box / "pipe") + ": not a regular file (named pipe)"},
      {"/dev/zero", "/dev/zero: not a regular file (character device)"},
      {box / "big", "key file " + (box / "big") + " is larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A stuck run ends with timeout's 124 instead of hanging the suite.
    const auto r = box.run("/usr/bin/timeout", {"20", repoProgram(), "sign-repo", "r", c.key});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, "[repo] [signRepo] ERROR: loading signing key: " + c.error));
    // Each refusal leaves the earlier signature byte for byte.
    EXPECT_EQ(readFile(box / "r/repo.db.sig"), before);
  }
}

TEST_F(SigningTest, SignatureFileKeepsItsModeWhenReplaced) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "r"}).exitCode, 0);
  ASSERT_EQ(box.repo({"sign-repo", "r", "k"}).exitCode, 0);
  // A mode that the 022 mask would never produce on a new file, so keeping it shows that the
  // existing file's mode was carried over.
  ASSERT_EQ(::chmod((box / "r/repo.db.sig").c_str(), 0640), 0);
  ASSERT_EQ(box.repo({"sign-repo", "r", "k"}).exitCode, 0);
  EXPECT_EQ(modeOf(box / "r/repo.db.sig"), 0640U);
  // No temporary file is left beside it.
  const auto listing = shell(box / "r", "ls -A");
  EXPECT_EQ(listing.out, "packages\nrepo.db\nrepo.db.sig\n");
}

// What is signed is the index as SQLite commits it: a file that is no index is refused and nothing is
// written, and a crashed writer's change is rolled back before the bytes are read.
TEST_F(SigningTest, SignsOnlyACommittedIndex) {
  ASSERT_EQ(box.repo({"generate-key", "k"}).exitCode, 0);
  ASSERT_EQ(box.repo({"create-repo", "r"}).exitCode, 0);
  const std::string db = box / "r/repo.db";
  const std::string index = readFile(db);
  // Guarantees that the cut-short case below keeps more than 2048 bytes rather than an almost
  // empty file.
  ASSERT_GT(index.size(), 4096U);
  std::string noise(8192, '\0');
  // Deterministic bytes, so every run feeds the same input.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761U) >> 13);

  struct Case {
    std::string name, bytes, error;
  } refusals[] = {
      {"random bytes", noise, "file is not a database"},
      {"cut short", index.substr(0, index.size() / 2), "database disk image is malformed"},
      {"empty", "", "not a repository index: it has no packages table"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    writeFile(db, c.bytes);
    const auto r = box.repo({"sign-repo", "r", "k"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, "[repo] [signRepo] ERROR: reading " + db + ": " + c.error));
    // The index must not change even when reading it fails.
    EXPECT_TRUE(readFile(db) == c.bytes) << "the index changed";
    // Only the original entries are left: no signature and no temporary file.
    EXPECT_EQ(shell(box / "r", "ls -A").out, "packages\nrepo.db\n");
  }

  // Restores the good index, then leaves a hot journal beside it, so the bytes on disk differ from
  // the committed state until a reader rolls them back.
  writeFile(db, index);
  leaveHotJournal(db);
  const auto r = box.repo({"sign-repo", "r", "k"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The signing run opened the index through SQLite, which rolled the journal back and removed it.
  EXPECT_FALSE(exists(db + "-journal"));
  EXPECT_TRUE(readFile(db) == index) << "the crashed writer's change is not rolled back";
  // The signed digest must match the committed state as the sqlite3 shell sees it.
  EXPECT_EQ(lines(readFile(box / "r/repo.db.sig")).at(3), "sha256: " + committedSha256(db));
}

TEST_F(SigningTest, ArgumentCounts) {
  // Too few arguments are refused before anything runs, and the first stderr line carries the
  // count message.
  const auto r = box.repo({"sign-repo", "r"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lines(r.err).at(0), "Error: accepts 2 arg(s), received 1");
  const auto g = box.repo({"generate-key"});
  EXPECT_EQ(g.exitCode, 1);
  EXPECT_EQ(lines(g.err).at(0), "Error: accepts 1 arg(s), received 0");
}

}  // namespace
}  // namespace kolv::testing
