/*
 * Tests the Ed25519 key layer: building a PrivateKey from a 32-byte seed, the text forms that
 * Marshal writes, parsing them back with ParsePrivateKey and ParsePublicKey, and writing and
 * loading key files on disk. Most tests start from rfcKey, the key built from a fixed test seed,
 * so the expected id and key bytes are known in advance. When an openssl command is found, it
 * checks the derived id independently. File tests run inside a TempDir and check modes, refusal to
 * overwrite, cleanup after a failed write, and which file types and permissions a load accepts.
 * Error cases compare the full message text, so these strings fix the wording callers see.
 */
#include "common/signing/keys.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/signing/base64.hpp"
#include "common/signing/crypto.hpp"
#include "support/openssl.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::signing {
namespace {

using testing::fromHex;
using testing::TempDir;

// Every private key file opens with this comment line. The lenient-layout test strips its final
// line feed to build a CRLF variant.
const std::string kPrivateHeader = "# kolv private key -- KEEP SECRET, stored unencrypted\n";
// Error messages wrap the marker in double quotes, so the expected messages are built from this
// quoted form.
const std::string kWantMarker = "\"kolv-ed25519-private-key-v1\"";
// Expected message when the first non-comment line has the wrong marker or the wrong number of
// fields.
const std::string kMalformedLine =
    "malformed key file: expected " + kWantMarker + " followed by an id and base64 key material";
// Expected message when the text holds only comments and blank lines, or nothing at all.
const std::string kNoKeyLine = "malformed key file: no " + kWantMarker + " line found";

// On failure, EXPECT_TRUE marks the test failed and an empty PrivateKey is returned, so the caller
// can go on and report further mismatches instead of crashing.
PrivateKey rfcKey() {
  const std::vector<std::uint8_t> seed = fromHex(testing::kRfc8032Test1Seed);
  auto key = PrivateKeyFromSeed(std::span(seed).first<32>());
  EXPECT_TRUE(key) << key.error().message();
  return key ? *key : PrivateKey{};
}

// Key holds the 32-byte seed followed by the 32-byte public key, as Rfc8032Vector1 checks, so the
// first 32 bytes are what a private file stores. 32 bytes encode to ceil(32/3)*4 = 44 characters.
std::string seedBase64(const PrivateKey& key) { return base64Encode(std::span(key.Key).first<32>()); }

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits. A failed stat is reported as a test failure and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask. It is kept so the destructor restores it when the test ends,
  // including when an ASSERT returns early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Only the id and the 64 key bytes are compared, since these are the fields the tests set and read
// back.
void expectSameKey(const PrivateKey& got, const PrivateKey& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Key, want.Key);
}

// Checks the seed and public halves of Key, that Public() keeps the id, that signing the empty
// message gives the vector's signature, and that the id matches what openssl derives.
TEST(Keys, Rfc8032Vector1) {
  const std::vector<std::uint8_t> seed = fromHex(testing::kRfc8032Test1Seed);
  const std::vector<std::uint8_t> pub = fromHex(testing::kRfc8032Test1Public);
  const PrivateKey key = rfcKey();
  EXPECT_EQ(std::vector(key.Key.begin(), key.Key.begin() + 32), seed);
  EXPECT_EQ(std::vector(key.Key.begin() + 32, key.Key.end()), pub);
  const PublicKey publicKey = key.Public();
  EXPECT_EQ(publicKey.ID, key.ID);
  EXPECT_EQ(std::vector(publicKey.Key.begin(), publicKey.Key.end()), pub);

  auto sig = ed25519Sign(std::span(seed).first<32>(), "");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(std::vector(sig->begin(), sig->end()), fromHex(testing::kRfc8032Test1Signature));

  // The id, computed by the openssl command: the first 8 bytes of the SHA-256 of the public key.
  if (testing::findOpenssl().empty()) GTEST_SKIP() << "no openssl command to check the key id with";
  // The raw 32 public key bytes are written, not their base64, so the digest covers the same bytes
  // the id is derived from.
  TempDir dir;
  testing::writeFile(dir / "pub.bin", std::string(pub.begin(), pub.end()));
  // With -r, the output starts with the digest in lowercase hex, so its first 16 characters are
  // the first 8 bytes that the id must equal.
  const testing::RunResult digest = testing::runOpenssl({"dgst", "-sha256", "-r", "pub.bin"}, dir.path());
  ASSERT_EQ(digest.exitCode, 0) << digest.err;
  EXPECT_EQ(key.ID, digest.out.substr(0, 16));
}

// Output is compared byte for byte: header, id comment, then the marker, id and base64 of the seed
// for the private file, or of the 32 public bytes for the public file.
TEST(Keys, MarshalWritesStoredIdAndKeyMaterial) {
  PrivateKey key = rfcKey();
  // Marshal writes the record's id as it is, without deriving it again.
  key.ID = "0011223344556677";
  EXPECT_EQ(key.Marshal(), kPrivateHeader + "# id: 0011223344556677\nkolv-ed25519-private-key-v1 0011223344556677 " +
                               seedBase64(key) + "\n");
  // Public() carries the overridden id, so the public file shows it too.
  const PublicKey pub = key.Public();
  EXPECT_EQ(pub.Marshal(), "# kolv public key\n# id: 0011223344556677\nkolv-ed25519-public-key-v1 0011223344556677 " +
                               base64Encode(pub.Key) + "\n");
  // Both the seed and the public key are 32 bytes, which encode to 44 characters ending in one
  // '='.
  EXPECT_EQ(seedBase64(key).size(), 44U);
  EXPECT_EQ(base64Encode(pub.Key).size(), 44U);
}

// Two calls must give different key bytes. Each id is 16 characters, the hex of 8 bytes.
TEST(Keys, GeneratedKeyRoundTripsThroughItsFile) {
  auto first = GenerateKey();
  auto second = GenerateKey();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->Key, second->Key);
  EXPECT_EQ(first->ID.size(), 16U);

  // The public half stored in Key is the one derived from the seed.
  auto derived = PrivateKeyFromSeed(std::span(first->Key).first<32>());
  ASSERT_TRUE(derived) << derived.error().message();
  // Rebuilding from the seed must give the same id and all 64 bytes. This shows that GenerateKey
  // stores the public half and the id derived from its own seed.
  expectSameKey(*derived, *first);

  // Marshal and ParsePrivateKey must be inverses for a fresh random key, not only for the fixed
  // one.
  auto parsed = ParsePrivateKey(first->Marshal());
  ASSERT_TRUE(parsed) << parsed.error().message();
  expectSameKey(*parsed, *first);
}

// Every case wraps the same key line in a different layout and must parse to the RFC key. The CRLF
// case carries a "# id: x" comment that does not match, so comment lines are not checked. The
// Unicode case uses U+3000, U+00A0, U+2003 and U+0085 as separators. Only the first key line
// counts; later key lines and garbage are ignored.
TEST(ParsePrivateKey, AcceptsLenientLayoutAroundKeyLine) {
  const PrivateKey key = rfcKey();
  const std::string b64 = seedBase64(key);
  // The bare marker, id and seed form the single data line that each layout wraps.
  const std::string keyLine = "kolv-ed25519-private-key-v1 " + key.ID + " " + b64;
  struct Case {
    std::string name, file;
  } cases[] = {
      {"as marshalled", key.Marshal()},
      {"CRLF line ends", kPrivateHeader.substr(0, kPrivateHeader.size() - 1) + "\r\n# id: x\r\n" + keyLine + "\r\n"},
      {"comments and blank lines first", "\n\n   \t\n  # indented comment\n#\n" + keyLine + "\n"},
      {"no final line feed", keyLine},
      {"tabs and runs of spaces", "\tkolv-ed25519-private-key-v1\t" + key.ID + " \t  " + b64 + "  \n"},
      {"Unicode spaces", "\u3000kolv-ed25519-private-key-v1\u00a0" + key.ID + "\u2003" + b64 + "\u0085\n"},
      {"lines after the key line ignored", keyLine + "\nkolv-ed25519-private-key-v1 0000000000000000 AAAA\ngarbage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePrivateKey(c.file);
    ASSERT_TRUE(parsed) << parsed.error().message();
    expectSameKey(*parsed, key);
  }
}

// Field count and marker errors share kMalformedLine. Base64, length and id errors name their own
// cause. The first non-comment line decides the result, so "junk" before a valid key fails, and a
// file with only comments gives kNoKeyLine. Dropping the final '=' leaves 43 characters whose last
// group starts at 40, the offset the message names.
TEST(ParsePrivateKey, RejectsMalformedFiles) {
  const PrivateKey key = rfcKey();
  const std::string b64 = seedBase64(key);
  const std::string marker = "kolv-ed25519-private-key-v1 ";
  std::string badChar = b64;
  // '*' is outside the base64 alphabet, so the decode error reports offset 10, the replaced
  // character.
  badChar[10] = '*';
  // The upper-case id is the same hex value, so rejecting it shows the id text is compared against
  // the derived lowercase id. The ASSERT guards against an id made only of digits, where
  // upper-casing changes nothing.
  std::string upperId = key.ID;
  for (char& c : upperId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upperId, key.ID) << "the test key's id has no letters to change";
  // 31 bytes and all 64 bytes of Key are valid base64 of the wrong length, so they get past
  // decoding and reach the seed length check.
  const std::vector<std::uint8_t> seed31(key.Key.begin(), key.Key.begin() + 31);
  const std::vector<std::uint8_t> seed64(key.Key.begin(), key.Key.end());

  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"two fields", marker + key.ID + "\n", kMalformedLine},
      {"four fields", marker + key.ID + " " + b64 + " extra\n", kMalformedLine},
      {"other marker", "kolv-ed25519-private-key-v2 " + key.ID + " " + b64 + "\n", kMalformedLine},
      {"public key file", key.Public().Marshal(), kMalformedLine},
      // 0xA0 alone is not valid UTF-8, so it is no space: the line has two fields.
      {"stray non-UTF-8 byte", "kolv-ed25519-private-key-v1\xa0" + key.ID + " " + b64 + "\n", kMalformedLine},
      {"key line after a malformed one", "junk\n" + key.Marshal(), kMalformedLine},
      {"empty file", "", kNoKeyLine},
      {"only comments and blanks", "# kolv private key\n\n  # " + marker + key.ID + " " + b64 + "\n\r\n", kNoKeyLine},
      {"bad base64 character", marker + key.ID + " " + badChar + "\n",
       "malformed key file: illegal base64 data at input byte 10"},
      {"missing padding", marker + key.ID + " " + b64.substr(0, 43) + "\n",
       "malformed key file: illegal base64 data at input byte 40"},
      {"31-byte seed", marker + key.ID + " " + base64Encode(seed31) + "\n", "private key seed is 31 bytes, want 32"},
      {"64-byte key", marker + key.ID + " " + base64Encode(seed64) + "\n", "private key seed is 64 bytes, want 32"},
      {"upper-case id", marker + upperId + " " + b64 + "\n",
       "key id \"" + upperId + "\" does not match the key material (derived \"" + key.ID + "\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePrivateKey(c.file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.want);
  }
}

// Under umask 022, creating with 0777 or 0666 would give 0755 or 0644. Getting 0700 and 0600 shows
// that WritePrivateKey itself asks for owner-only modes, including for the parent directories new
// and new/keys, which it creates.
TEST(PrivateKeyFile, WrittenOwnerOnlyAndLoadedBack) {
  const ScopedUmask umask(022);
  TempDir dir;
  const std::string path = dir / "new/keys/signing.key";
  const PrivateKey key = rfcKey();
  auto written = WritePrivateKey(path, key);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(modeOf(dir / "new"), 0700U);
  EXPECT_EQ(modeOf(dir / "new/keys"), 0700U);
  EXPECT_EQ(modeOf(path), 0600U);
  EXPECT_EQ(testing::readFile(path), key.Marshal());
  auto loaded = LoadPrivateKey(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  expectSameKey(*loaded, key);
}

// Writing must fail with EEXIST for both an existing file and a dangling symlink. The old content
// stays, and the link's target is never created.
TEST(PrivateKeyFile, NeverTouchesAnExistingPath) {
  TempDir dir;
  testing::writeFile(dir / "key", "keep me\n", 0600);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  for (const std::string name : {"key", "link"}) {
    SCOPED_TRACE(name);
    auto written = WritePrivateKey(dir / name, rfcKey());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "open " + (dir / name) + ": File exists");
  }
  EXPECT_EQ(testing::readFile(dir / "key"), "keep me\n");
  EXPECT_FALSE(testing::exists(dir / "elsewhere"));
}

// A fork keeps the lowered file size limit and the ignored SIGXFSZ out of the test process. The
// child sends its error text back through the pipe, and the parent checks that text and that no
// partial file is left.
TEST(PrivateKeyFile, PartlyWrittenFileIsRemoved) {
  TempDir dir;
  const std::string path = dir / "key";
  const PrivateKey key = rfcKey();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child: a file size limit of 10 bytes makes the second write fail with EFBIG after the
    // first has put 10 bytes into the file.
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so the hard limit read back stays as it was. With SIGXFSZ
    // ignored, going past the limit makes write return EFBIG instead of killing the child.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 10;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status written = WritePrivateKey(path, key);
    const std::string message = written ? "no error" : written.error().message();
    // The result goes through the pipe because gtest expectations in the child would not reach the
    // parent. _exit skips the child's atexit handlers and gtest teardown.
    std::ignore = ::write(pipeFds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string message;
  char buffer[512];
  // Reads until the child's end closes on exit. Closing the parent's copy of the write end first
  // is what lets read return 0 here.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  // Reaps the child so no zombie is left. The exit status is not checked, since the message
  // carries the result.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(message, "write " + path + ": File too large");
  EXPECT_FALSE(testing::exists(path));
}

// Any mode with a group or other bit set is refused; owner bits and setuid alone pass. The message
// shows the mode ls-style, so 0610 becomes -rw---x---.
TEST(PrivateKeyFile, LoadRefusesFilesOthersCanAccess) {
  TempDir dir;
  const PrivateKey key = rfcKey();
  struct Case {
    mode_t mode;
    std::string shown;  // empty: accepted
  } cases[] = {
      {0600, ""},           {0400, ""},           {0700, ""},           {0640, "-rw-r-----"},
      {0644, "-rw-r--r--"}, {0602, "-rw-----w-"}, {0610, "-rw---x---"}, {04600, ""},
  };
  // The message shows the path as given, not cleaned.
  const std::string asGiven = dir.path() + "/./key";
  // One file serves all cases: it is chmodded per case and loaded through the path that contains
  // "./".
  testing::writeFile(dir / "key", key.Marshal());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
    ASSERT_EQ(::chmod((dir / "key").c_str(), c.mode), 0);
    auto loaded = LoadPrivateKey(asGiven);
    if (c.shown.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      expectSameKey(*loaded, key);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(),
                "private key " + asGiven + " is accessible by other users (mode " + c.shown + "); chmod 600 it");
    }
  }
}

// A symlink loads when its target is owner-only, and is refused once the target is 0644. The
// message names the link path as given, while the mode shown is the target's.
TEST(PrivateKeyFile, LoadJudgesSymlinkByItsTarget) {
  TempDir dir;
  const PrivateKey key = rfcKey();
  testing::writeFile(dir / "key", key.Marshal(), 0600);
  ASSERT_EQ(::symlink("key", (dir / "link").c_str()), 0);
  auto loaded = LoadPrivateKey(dir / "link");
  ASSERT_TRUE(loaded) << loaded.error().message();
  expectSameKey(*loaded, key);

  ASSERT_EQ(::chmod((dir / "key").c_str(), 0644), 0);
  loaded = LoadPrivateKey(dir / "link");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "private key " + (dir / "link") + " is accessible by other users (mode -rw-r--r--); chmod 600 it");
}

// A missing file fails at open, and the error keeps ENOENT for is(). A directory opens but fails
// at read with EISDIR, so each message names the step that failed.
TEST(PrivateKeyFile, LoadReportsSystemErrors) {
  TempDir dir;
  auto missing = LoadPrivateKey(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ENOENT));

  ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0700), 0);
  auto directory = LoadPrivateKey(dir / "adir");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + (dir / "adir") + ": Is a directory");
}

// Size and file-type checks must come before reading: a 3 GiB sparse file, a FIFO with no writer,
// or /dev/zero would otherwise be read at length or wait. Regular files up to 8192 bytes load.
TEST(PrivateKeyFile, LoadRefusesAtOnceWhatIsNoSmallRegularFile) {
  TempDir dir;
  const PrivateKey key = rfcKey();
  const std::string path = dir / "key";
  // A comment line pads the key file to `size` bytes.
  const auto padded = [&](std::size_t size) {
    const std::string text = key.Marshal();
    return text + "#" + std::string(size - text.size() - 2, '-') + "\n";
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // empty: loaded
  } cases[] = {
      {"8192 bytes", [&] { testing::writeFile(path, padded(8192), 0600); }, ""},
      {"8193 bytes", [&] { testing::writeFile(path, padded(8193), 0600); },
       "key file " + path + " is larger than 8192 bytes"},
      {"3 GiB, sparse",
       [&] {
         testing::writeFile(path, key.Marshal(), 0600);
         // Truncating up to 3 << 30 bytes, that is 3 GiB, extends the file with a hole, so the
         // size check sees a huge file without disk space being used.
         ASSERT_EQ(::truncate(path.c_str(), 3LL << 30), 0);
       },
       "key file " + path + " is larger than 8192 bytes"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path + ": not a regular file (named pipe)"},
      // The device's mode would fail the permission check too; what it is comes first.
      {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       path + ": not a regular file (character device)"},
  };
  // The path is unlinked before each setup, since mkfifo and symlink fail if it already exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    c.setup();
    ::alarm(10);  // a load that blocks ends the test program instead of hanging it
    auto loaded = LoadPrivateKey(path);
    ::alarm(0);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      expectSameKey(*loaded, key);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

// Under umask 022, new parent directories come out 0755 and the file 0644, unlike the owner-only
// private key file.
TEST(PublicKeyFile, WrittenWithParentsAndReplacedInPlaceOfOld) {
  const ScopedUmask umask(022);
  TempDir dir;
  const std::string path = dir / "etc/keys/k.pub";
  PublicKey pub = rfcKey().Public();
  auto written = WritePublicKey(path, pub);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(modeOf(dir / "etc"), 0755U);
  EXPECT_EQ(modeOf(dir / "etc/keys"), 0755U);
  EXPECT_EQ(modeOf(path), 0644U);
  EXPECT_EQ(testing::readFile(path), pub.Marshal());

  // Replacing: a reader that opened the old file keeps seeing it whole, and the file keeps its mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The old file is opened before the rewrite. If the new text went into the same inode, the pread
  // below would see it instead of oldText.
  const int oldFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  const std::string oldText = pub.Marshal();
  // A new id changes the marshalled text, so the file's content shows that the replacement took
  // place.
  pub.ID = "ffffffffffffffff";
  written = WritePublicKey(path, pub);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(testing::readFile(path), pub.Marshal());
  // The 0600 set before the rewrite survives, so the replacement keeps the old file's mode instead
  // of using 0644.
  EXPECT_EQ(modeOf(path), 0600U);
  // Asking for one byte more than oldText shows the old file was neither grown nor changed.
  std::string seen(oldText.size() + 1, '\0');
  const ssize_t n = ::pread(oldFd, seen.data(), seen.size(), 0);
  ::close(oldFd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(seen, oldText);
}

TEST(PublicKeyFile, LoadReadsWhatWriteWrote) {
  TempDir dir;
  const PublicKey pub = rfcKey().Public();
  ASSERT_TRUE(WritePublicKey(dir / "k.pub", pub));
  auto loaded = LoadPublicKey(dir / "k.pub");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->ID, pub.ID);
  EXPECT_EQ(loaded->Key, pub.Key);
  // Comparing hexString of the loaded bytes with the vector constant checks them independently of
  // Marshal.
  EXPECT_EQ(hexString(loaded->Key), testing::kRfc8032Test1Public);
}

// A private key file is refused by its marker, and an id belonging to another key fails the
// derived-id check. Dropping the first base64 character leaves 43, with the original '=' at index
// 42 as the third character of a group. The decoder then needs a second '=' and reports the end of
// input, 43.
TEST(ParsePublicKey, RejectsMalformedFiles) {
  const PrivateKey key = rfcKey();
  const PublicKey pub = key.Public();
  const std::string marker = "kolv-ed25519-public-key-v1 ";
  const std::string b64 = base64Encode(pub.Key);
  const std::vector<std::uint8_t> short31(pub.Key.begin(), pub.Key.begin() + 31);
  const std::string wantMarker = "\"kolv-ed25519-public-key-v1\"";
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"private key file", key.Marshal(),
       "malformed key file: expected " + wantMarker + " followed by an id and base64 key material"},
      {"only comments", "# kolv public key\n# id: " + pub.ID + "\n",
       "malformed key file: no " + wantMarker + " line found"},
      {"two fields", marker + pub.ID + "\n",
       "malformed key file: expected " + wantMarker + " followed by an id and base64 key material"},
      {"31-byte key", marker + pub.ID + " " + base64Encode(short31) + "\n", "public key is 31 bytes, want 32"},
      {"id of another key", marker + "0123456789abcdef " + b64 + "\n",
       "key id \"0123456789abcdef\" does not match the key material (derived \"" + pub.ID + "\")"},
      {"bad base64", marker + pub.ID + " " + b64.substr(1) + "\n",
       "malformed key file: illegal base64 data at input byte 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePublicKey(c.file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.want);
  }
}

// Nothing loads here. A directory is refused at read and a missing path at open. The oversized
// file is the text, '#', 8192 - len - 1 dashes and a line feed, which is 8193 bytes in all.
TEST(PublicKeyFile, LoadRefusesAtOnceWhatIsNoSmallRegularFile) {
  TempDir dir;
  const std::string path = dir / "k.pub";
  const std::string text = rfcKey().Public().Marshal();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"8193 bytes", [&] { testing::writeFile(path, text + "#" + std::string(8192 - text.size() - 1, '-') + "\n"); },
       "key file " + path + " is larger than 8192 bytes"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path + ": not a regular file (named pipe)"},
      {"link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       path + ": not a regular file (character device)"},
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, "read " + path + ": Is a directory"},
      {"missing", [] {}, "open " + path + ": No such file or directory"},
  };
  // Both unlink and rmdir run, so the path is clear whether the last case left a file, a link or a
  // directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.setup();
    ::alarm(10);  // a load that blocks ends the test program instead of hanging it
    auto loaded = LoadPublicKey(path);
    ::alarm(0);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kolv::signing
