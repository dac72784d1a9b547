/*
 * Tests the signature layer: DigestFile's SHA-256 over a Reader, Sign building a Signature for a
 * repository file, its seven-line text form, ParseSignature reading that text back, and
 * verification through ed25519Verify and VerifiedBy. StringReader feeds in-memory data in chosen
 * chunk sizes and can end with an error, so digests and error passing are tested without files.
 * Signing uses rfcKey and a given time, so output bytes can be compared exactly. When the openssl
 * command is found, it checks digests and signatures from outside. The parser tests list each
 * refused form with its exact message.
 */
#include "common/signing/signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "common/signing/base64.hpp"
#include "common/signing/crypto.hpp"
#include "support/openssl.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::signing {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using testing::fromHex;
using testing::TempDir;

// Hands out a string in pieces of at most `chunk` bytes, then optionally fails instead of ending.
class StringReader final : public utils::Reader {
 public:
  // chunk caps each read, so the code under test has to loop. The default of 1 MiB hands out the
  // test strings in one read.
  explicit StringReader(std::string data, std::size_t chunk = 1 << 20, std::optional<Error> failure = {})
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // The failure replaces the end-of-data 0 only after all data has been handed out, and it keeps
    // doing so on later calls.
    if (pos_ == data_.size() && failure_) return fail(*failure_);
    // n is the smallest of the caller's room, the chunk and what is left. It is 0 at the end,
    // which ends reading.
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<Error> failure_;
  // Offset of the next byte to hand out, kept within 0 to data_.size().
  std::size_t pos_ = 0;
};

// On failure, the test is marked failed and an empty PrivateKey is returned.
PrivateKey rfcKey() {
  const std::vector<std::uint8_t> seed = fromHex(testing::kRfc8032Test1Seed);
  auto key = PrivateKeyFromSeed(std::span(seed).first<32>());
  EXPECT_TRUE(key) << key.error().message();
  return key ? *key : PrivateKey{};
}

// Signs contents as file repo.db of repository core at time now. On failure, it records a test
// failure and returns an empty Signature.
Signature signOrFail(std::string contents, std::chrono::system_clock::time_point now) {
  StringReader in(std::move(contents));
  auto signature = Sign(rfcKey(), "core", "repo.db", in, now);
  EXPECT_TRUE(signature) << signature.error().message();
  return signature ? *signature : Signature{};
}

std::vector<std::string> linesOf(const std::string& text) { return testing::lines(text); }

// FIPS 180-2 examples, fed in pieces of several sizes so that the chunking cannot matter.
TEST(Digest, PublishedVectorsInAnyChunking) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  // Chunks of 1 and 3 bytes split the 56-byte input unevenly across SHA-256's 64-byte blocks.
  // Chunks of 64 match the block size, and 1 MiB reads everything at once.
  for (const auto& c : cases) {
    for (const std::size_t chunk : {1, 3, 64, 1 << 20}) {
      SCOPED_TRACE(c.input + " in pieces of " + std::to_string(chunk));
      StringReader in(c.input, chunk);
      auto digest = DigestFile(in);
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(*digest, c.want);
    }
  }
}

TEST(Digest, LargeFileMatchesOpensslCommand) {
  if (testing::findOpenssl().empty()) GTEST_SKIP() << "no openssl command to compare with";
  TempDir dir;
  std::string data;
  // The loop stops at exactly 300 * 1024 + 17 = 307217 bytes. That is more than any single small
  // read and not a multiple of a power of two, so a partial last read is exercised.
  for (std::size_t i = 0; data.size() < 300 * 1024 + 17; ++i) data += static_cast<char>((i * 131 + i / 7) & 0xff);
  testing::writeFile(dir / "big", data);
  const int fd = ::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  utils::FdReader in(fd, dir / "big");
  auto digest = DigestFile(in);
  ::close(fd);
  ASSERT_TRUE(digest) << digest.error().message();
  const testing::RunResult want = testing::runOpenssl({"dgst", "-sha256", "-r", "big"}, dir.path());
  ASSERT_EQ(want.exitCode, 0) << want.err;
  // openssl -r prints the lowercase hex digest first, so its first 64 characters are compared.
  EXPECT_EQ(*digest, want.out.substr(0, 64));
}

// Reader errors must pass through digestOf, Sign and DigestFile with their text and errno kept,
// not wrapped in new messages.
TEST(Digest, ReadErrorsComeBackUnchanged) {
  const Error failure = Error::system("read /srv/repo/repo.db", EIO);
  // 100000 bytes in 4096-byte pieces run 25 reads before the failure is reached.
  StringReader in(std::string(100000, 'x'), 4096, failure);
  auto digest = digestOf(in);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "read /srv/repo/repo.db: Input/output error");
  EXPECT_TRUE(digest.error().is(EIO));

  StringReader signedIn("data", 4096, failure);
  auto signature = Sign(rfcKey(), "core", "repo.db", signedIn, std::chrono::system_clock::now());
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().message(), failure.message());

  TempDir dir;
  // O_DIRECTORY lets the directory open, but read on it fails with EISDIR, giving FdReader a real
  // system error to report.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  utils::FdReader fromDir(fd, dir.path());
  auto dirDigest = DigestFile(fromDir);
  ::close(fd);
  ASSERT_FALSE(dirDigest);
  EXPECT_EQ(dirDigest.error().message(), "read " + dir.path() + ": Is a directory");
}

// The payload is six lines. Marshal adds a seventh: "signature: " plus the base64 of 64 bytes, 11
// + 88 = 99 characters. It ends in "==" because 64 = 3 * 21 + 1.
TEST(Signature, FileLayout) {
  PrivateKey key = rfcKey();
  // The key line shows the key's ID as stored, not one derived again.
  key.ID = "0123456789abcdef";
  StringReader in("abc");
  // The 999 ms must be dropped, not rounded up, in the created line.
  auto signature = Sign(key, "core", "repo.db", in, sys_days{2025y / 3 / 1} + 14h + 5min + 9s + 999ms);
  ASSERT_TRUE(signature) << signature.error().message();
  const std::string text = signature->Marshal();
  const std::string payload = signature->payload();
  EXPECT_EQ(payload,
            "kolv-signature-v1\n"
            "repo: core\n"
            "file: repo.db\n"
            "sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
            "created: 2025-03-01T14:05:09Z\n"
            "keyid: 0123456789abcdef\n");
  ASSERT_TRUE(text.starts_with(payload));
  ASSERT_TRUE(text.ends_with("\n"));
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[6].size(), 99U);
  ASSERT_TRUE(lines[6].starts_with("signature: "));
  EXPECT_TRUE(lines[6].ends_with("=="));
  // substr(11) skips the "signature: " label.
  auto sig = base64Decode(std::string_view(lines[6]).substr(11));
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, std::vector<std::uint8_t>(signature->sig.begin(), signature->sig.end()));
}

// Cases cover leap days, the epoch itself, times before 1970 with a fraction, and a time past
// 2038.
TEST(Signature, CreatedIsUtcTruncatedToTheSecond) {
  struct Case {
    std::chrono::system_clock::time_point now;
    std::string want;
  } cases[] = {
      {sys_days{2025y / 3 / 1} + 14h + 5min + 9s + 999ms, "2025-03-01T14:05:09Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 1ms, "2024-02-29T23:59:59Z"},
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still goes towards the past, not towards the epoch.
      {sys_days{1970y / 1 / 1} - 500ms, "1969-12-31T23:59:59Z"},
      {sys_days{1960y / 2 / 29} + 7h + 250ms, "1960-02-29T07:00:00Z"},
      {sys_days{2038y / 1 / 19} + 3h + 14min + 8s, "2038-01-19T03:14:08Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Signature signature = signOrFail("", c.now);
    // at(4) is the created line, the fifth line of the payload.
    EXPECT_EQ(linesOf(signature.payload()).at(4), "created: " + c.want);
  }
}

TEST(Signature, LocalTimeZoneDoesNotLeakIntoCreated) {
  // 01:30 on 2 March in a zone two hours east of UTC is 23:30 on 1 March in UTC.
  const char* oldTz = std::getenv("TZ");
  // TZ is copied into a string because a later setenv may invalidate the pointer getenv returned.
  // It is put back afterwards so later tests see their starting zone.
  const std::optional<std::string> savedTz = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
  ::setenv("TZ", "EET-2", 1);
  ::tzset();
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 2;
  local.tm_hour = 1;
  local.tm_min = 30;
  local.tm_isdst = 0;
  // mktime reads the fields in the EET-2 zone, two hours east with tm_isdst 0. The result is the
  // UTC instant 23:30 on 1 March.
  const std::time_t when = std::mktime(&local);
  const Signature signature = signOrFail("", std::chrono::system_clock::from_time_t(when));
  if (savedTz) {
    ::setenv("TZ", savedTz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(linesOf(signature.payload()).at(4), "created: 2025-03-01T23:30:00Z");
}

// Two times inside one second must give byte-identical files. Only the truncated created time
// enters the payload, and Ed25519 signing gives the same signature for the same key and message.
TEST(Signature, SameSecondGivesSameBytes) {
  const auto second = sys_days{2025y / 3 / 1} + 14h + 5min + 9s;
  EXPECT_EQ(signOrFail("index", second + 100ms).Marshal(), signOrFail("index", second + 900ms).Marshal());
}

TEST(Signature, OpensslVerifiesPayloadAndRejectsAnyChange) {
  if (testing::findOpenssl().empty()) GTEST_SKIP() << "no openssl command to verify with";
  TempDir dir;
  const PrivateKey key = rfcKey();
  const Signature signature = signOrFail("index contents\n", sys_days{2025y / 3 / 1} + 14h);
  // Ed25519 SubjectPublicKeyInfo: a fixed DER prefix followed by the 32-byte key.
  std::vector<std::uint8_t> der = fromHex("302a300506032b6570032100");
  const PublicKey pub = key.Public();
  // Appending the 32 key bytes completes the DER structure, which the PEM wrapper base64-encodes
  // for openssl.
  der.insert(der.end(), pub.Key.begin(), pub.Key.end());
  testing::writeFile(dir / "pub.pem",
                     "-----BEGIN PUBLIC KEY-----\n" + base64Encode(der) + "\n-----END PUBLIC KEY-----\n");
  testing::writeFile(dir / "sig.bin", std::string(signature.sig.begin(), signature.sig.end()));
  // -rawin makes pkeyutl verify the payload bytes themselves rather than a digest, as Ed25519
  // verification needs.
  const auto verify = [&](const std::string& payload) {
    testing::writeFile(dir / "payload", payload);
    return testing::runOpenssl(
        {"pkeyutl", "-verify", "-pubin", "-inkey", "pub.pem", "-rawin", "-in", "payload", "-sigfile", "sig.bin"},
        dir.path());
  };

  const std::string payload = signature.payload();
  const testing::RunResult good = verify(payload);
  ASSERT_EQ(good.exitCode, 0) << good.out << good.err;

  // Changing the first byte, a middle byte or the line feed of any of the six lines breaks it.
  std::size_t lineStart = 0;
  // Flipping the lowest bit of the first byte, a middle byte and the line feed of each line shows
  // that every part of all six lines, line ends included, is signed. openssl exits with 1 when
  // verification fails.
  for (int line = 1; line <= 6; ++line) {
    const std::size_t lineEnd = payload.find('\n', lineStart);
    ASSERT_NE(lineEnd, std::string::npos);
    for (const std::size_t pos : {lineStart, (lineStart + lineEnd) / 2, lineEnd}) {
      SCOPED_TRACE("line " + std::to_string(line) + ", byte " + std::to_string(pos));
      std::string changed = payload;
      changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
      EXPECT_EQ(verify(changed).exitCode, 1);
    }
    lineStart = lineEnd + 1;
  }
  // The six lines end exactly at the payload's end, so no unsigned tail is left.
  EXPECT_EQ(lineStart, payload.size());
}

// One bit flipped in each half of the signature (bytes 0, 31, 32 and 63), or a different message,
// must fail. verify also expects ed25519Verify itself to return no error and to answer false.
TEST(Ed25519Verify, Rfc8032Vector1AndAnyChange) {
  const std::vector<std::uint8_t> pub = fromHex(testing::kRfc8032Test1Public);
  const std::vector<std::uint8_t> sig = fromHex(testing::kRfc8032Test1Signature);
  const auto verify = [&](std::string_view message, const std::vector<std::uint8_t>& signature) {
    auto verified = ed25519Verify(std::span(pub).first<32>(), message, std::span(signature).first<64>());
    EXPECT_TRUE(verified) << verified.error().message();
    return verified && *verified;
  };
  EXPECT_TRUE(verify("", sig));
  EXPECT_FALSE(verify("x", sig));
  for (const std::size_t byte : {0, 31, 32, 63}) {
    SCOPED_TRACE(byte);
    std::vector<std::uint8_t> changed = sig;
    changed[byte] ^= 0x01;
    EXPECT_FALSE(verify("", changed));
  }
}

// A signature file made by Marshal, with one of its seven lines replaced.
std::string withLine(const std::string& text, std::size_t number, const std::string& line) {
  // number is 1-based. at() throws for a number outside the lines, which gtest reports as a
  // failure.
  std::vector<std::string> lines = linesOf(text);
  lines.at(number - 1) = line;
  std::string out;
  // Every line gets its line feed back, so the rebuilt text ends in one as Marshal's does.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Parsing must return every field, and Marshal must give the same bytes again. The parsed
// signature verifies only with the signing key's public half, and changing any signed field
// afterwards breaks verification.
TEST(ParseSignature, ReadsBackWhatMarshalWritesAndVerifies) {
  const Signature signature = signOrFail("index", sys_days{2025y / 3 / 1} + 14h + 5min + 9s);
  const std::string text = signature.Marshal();
  auto parsed = ParseSignature(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Repo, "core");
  EXPECT_EQ(parsed->File, "repo.db");
  EXPECT_EQ(parsed->Sha256, signature.Sha256);
  EXPECT_EQ(parsed->Created, signature.Created);
  EXPECT_EQ(parsed->KeyID, rfcKey().ID);
  EXPECT_EQ(parsed->sig, signature.sig);
  EXPECT_EQ(parsed->Marshal(), text);

  const auto verifiedBy = [](const Signature& s, const PublicKey& key) {
    auto verified = s.VerifiedBy(key);
    EXPECT_TRUE(verified) << verified.error().message();
    return verified && *verified;
  };
  EXPECT_TRUE(verifiedBy(*parsed, rfcKey().Public()));
  // A seed of 32 bytes of value 7 gives an unrelated key.
  std::vector<std::uint8_t> otherSeed(32, 7);
  auto other = PrivateKeyFromSeed(std::span(otherSeed).first<32>());
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifiedBy(*parsed, other->Public()));
  // Any signed value changed after signing breaks it.
  for (const auto& change : std::vector<std::function<void(Signature&)>>{
           [](Signature& s) { s.Repo = "core2"; },
           [](Signature& s) { s.File = "repo.dc"; },
           [](Signature& s) { s.Sha256[0] = s.Sha256[0] == '0' ? '1' : '0'; },
           [](Signature& s) { s.Created += 1s; },
       }) {
    Signature changed = *parsed;
    change(changed);
    EXPECT_FALSE(verifiedBy(changed, rfcKey().Public()));
  }
}

TEST(ParseSignature, RefusesEveryOtherForm) {
  const std::string good = signOrFail("index", sys_days{2025y / 3 / 1} + 14h + 5min + 9s).Marshal();
  const std::string sigValue = linesOf(good).at(6).substr(11);
  // The last character before "==" carries two bits of data and four spare ones (A, Q, g or w when
  // unset); setting the lowest leaves the decoded bytes as they were.
  std::string spareBits = sigValue;
  // The value has 88 characters, the last two '=', so index 85 is the last data character. Adding
  // 1 sets its lowest spare bit. base64Decode ignores such bits, so the parser must refuse this
  // form on its own.
  spareBits[85] = static_cast<char>(spareBits[85] + 1);
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "line 1: missing"},
      {"six lines", good.substr(0, good.rfind("signature: ")), "line 7: missing"},
      {"no final line feed", good.substr(0, good.size() - 1), "line 7: does not end with a line feed"},
      {"blank line after", good + "\n", "text after line 7"},
      {"text after", good + "x", "text after line 7"},
      {"other version", withLine(good, 1, "kolv-signature-v2"), "line 1: want \"kolv-signature-v1\""},
      {"carriage returns", withLine(good, 1, "kolv-signature-v1\r"), "line 1: want \"kolv-signature-v1\""},
      {"label without space", withLine(good, 2, "repo:core"), "line 2: want the label \"repo: \""},
      {"label in capitals", withLine(good, 3, "File: repo.db"), "line 3: want the label \"file: \""},
      {"lines swapped", withLine(withLine(good, 2, "file: repo.db"), 3, "repo: core"),
       "line 2: want the label \"repo: \""},
      {"empty repository", withLine(good, 2, "repo: "), "line 2: name must not be empty"},
      {"repository with a space", withLine(good, 2, "repo: a b"),
       "line 2: name \"a b\" contains disallowed character ' '"},
      {"file with a slash", withLine(good, 3, "file: x/repo.db"),
       "line 3: name \"x/repo.db\" contains disallowed character '/'"},
      {"digest in capitals", withLine(good, 4, "sha256: " + std::string(64, 'A')),
       "line 4: want 64 lowercase hexadecimal digits"},
      {"digest cut short", withLine(good, 4, "sha256: " + std::string(63, 'a')),
       "line 4: want 64 lowercase hexadecimal digits"},
      {"no such day", withLine(good, 5, "created: 2025-02-29T14:05:09Z"),
       "line 5: want a time such as 2025-03-01T14:05:09Z"},
      {"hour 24", withLine(good, 5, "created: 2025-03-01T24:00:00Z"),
       "line 5: want a time such as 2025-03-01T14:05:09Z"},
      {"fraction of a second", withLine(good, 5, "created: 2025-03-01T14:05:09.5Z"),
       "line 5: want a time such as 2025-03-01T14:05:09Z"},
      {"space for T", withLine(good, 5, "created: 2025-03-01 14:05:09Z"),
       "line 5: want a time such as 2025-03-01T14:05:09Z"},
      {"offset for Z", withLine(good, 5, "created: 2025-03-01T14:05:09+00"),
       "line 5: want a time such as 2025-03-01T14:05:09Z"},
      {"key id cut short", withLine(good, 6, "keyid: " + rfcKey().ID.substr(1)),
       "line 6: want 16 lowercase hexadecimal digits"},
      {"signature of 63 bytes", withLine(good, 7, "signature: " + base64Encode(std::vector<std::uint8_t>(63, 1))),
       "line 7: want the base64 form of 64 bytes"},
      {"spare bits set", withLine(good, 7, "signature: " + spareBits), "line 7: want the base64 form of 64 bytes"},
      {"not base64", withLine(good, 7, "signature: *" + sigValue.substr(1)),
       "line 7: illegal base64 data at input byte 0"},
      {"larger than 4096 bytes", good + std::string(4097 - good.size(), '\n'), "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseSignature(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kolv::signing
