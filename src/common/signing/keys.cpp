// Key files are read leniently around the key line (comments, blank lines, any white space, CRLF line
// ends) and strictly on it. Secrets that pass through temporary buffers are wiped before the buffers
// are given back.
#include "common/signing/keys.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>

#include "common/signing/base64.hpp"
#include "common/signing/crypto.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/text.hpp"

namespace kolv::signing {

namespace {

// A key file is three short lines; a few comment lines more are fine, a large file is not a key.
constexpr std::size_t kMaxKeyFileBytes = 8192;

std::unexpected<Error> keyFileTooLarge(const std::string& path) {
  return failf("key file {} is larger than {} bytes", path, kMaxKeyFileBytes);
}

Status fillRandom(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    const ssize_t n = ::getrandom(buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("getrandom", errno));
    }
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the rest of a key file, refusing one longer than kMaxKeyFileBytes. The buffer is sized once,
// since a reallocation would leave a copy of the key on the heap.
Result<std::string> readSecret(int fd, const std::string& path) {
  std::string contents(kMaxKeyFileBytes + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    auto n = utils::readSome(fd, contents.data() + used, contents.size() - used, path);
    if (!n) {
      wipe(contents);
      return fail(std::move(n).error());
    }
    used += *n;
    if (*n == 0) break;
    if (used > kMaxKeyFileBytes) {
      wipe(contents);
      return keyFileTooLarge(path);
    }
  }
  contents.resize(used);
  return contents;
}

// Returns the three lines of a key file.
std::string keyFileText(std::string_view title, std::string_view marker, const std::string& id,
                        std::span<const std::uint8_t> material) {
  std::string encoded = base64Encode(material);
  WipeOnExit wipeEncoded(encoded);
  std::string text;
  text.reserve(title.size() + marker.size() + 2 * id.size() + encoded.size() + 16);
  text.append(title).append("\n# id: ").append(id).append("\n");
  text.append(marker).append(" ").append(id).append(" ").append(encoded).append("\n");
  return text;
}

}  // namespace

Result<std::string> KeyID(std::span<const std::uint8_t, 32> publicKey) {
  ASSIGN_OR_RETURN(const Sha256Digest digest, sha256(publicKey));
  return hexString(std::span(digest).first<kKeyIdBytes>());
}

std::string PublicKey::Marshal() const { return keyFileText("# kolv public key", kPublicKeyMarker, ID, Key); }

PrivateKey::~PrivateKey() { wipe(Key); }

PublicKey PrivateKey::Public() const {
  PublicKey pub{.ID = ID};
  std::copy(Key.begin() + kSeedSize, Key.end(), pub.Key.begin());
  return pub;
}

std::string PrivateKey::Marshal() const {
  return keyFileText("# kolv private key -- KEEP SECRET, stored unencrypted", kPrivateKeyMarker, ID,
                     std::span(Key).first<kSeedSize>());
}

Result<PrivateKey> PrivateKeyFromSeed(std::span<const std::uint8_t, 32> seed) {
  ASSIGN_OR_RETURN(const PkeyPtr pkey, ed25519FromSeed(seed));
  ASSIGN_OR_RETURN(const auto pub, ed25519PublicKey(pkey.get()));
  PrivateKey key;
  ASSIGN_OR_RETURN(key.ID, KeyID(pub));
  std::copy(seed.begin(), seed.end(), key.Key.begin());
  std::copy(pub.begin(), pub.end(), key.Key.begin() + kSeedSize);
  return key;
}

Result<PrivateKey> GenerateKey() {
  std::array<std::uint8_t, kSeedSize> seed{};
  WipeOnExit wipeSeed(seed);
  TRY(fillRandom(seed));
  return PrivateKeyFromSeed(seed);
}

Result<KeyLine> parseKeyLine(std::string_view file, std::string_view marker) {
  std::size_t lineStart = 0;
  for (;;) {
    const std::size_t lineEnd = std::min(file.find('\n', lineStart), file.size());
    const std::vector<std::string_view> fields = utils::splitFields(file.substr(lineStart, lineEnd - lineStart));
    // A line is skipped when blank or when its first non-blank character is "#".
    if (!fields.empty() && !fields.front().starts_with('#')) {
      if (fields.size() != 3 || fields[0] != marker) {
        return failf("malformed key file: expected {} followed by an id and base64 key material", utils::quote(marker));
      }
      ASSIGN_OR_RETURN_WRAP(std::vector<std::uint8_t> material, base64Decode(fields[2]), "malformed key file");
      return KeyLine{.id = std::string(fields[1]), .material = std::move(material)};
    }
    if (lineEnd == file.size()) break;
    lineStart = lineEnd + 1;
  }
  return failf("malformed key file: no {} line found", utils::quote(marker));
}

Result<PrivateKey> ParsePrivateKey(std::string_view file) {
  ASSIGN_OR_RETURN(KeyLine line, parseKeyLine(file, kPrivateKeyMarker));
  WipeOnExit wipeSeed(line.material);
  if (line.material.size() != kSeedSize) {
    return failf("private key seed is {} bytes, want {}", line.material.size(), kSeedSize);
  }
  ASSIGN_OR_RETURN(PrivateKey key, PrivateKeyFromSeed(std::span(line.material).first<kSeedSize>()));
  // Byte for byte: an id in upper case is not this key's id.
  if (line.id != key.ID) {
    return failf("key id {} does not match the key material (derived {})", utils::quote(line.id), utils::quote(key.ID));
  }
  return key;
}

Result<PublicKey> ParsePublicKey(std::string_view file) {
  ASSIGN_OR_RETURN(const KeyLine line, parseKeyLine(file, kPublicKeyMarker));
  if (line.material.size() != kPublicKeySize) {
    return failf("public key is {} bytes, want {}", line.material.size(), kPublicKeySize);
  }
  PublicKey key;
  std::copy(line.material.begin(), line.material.end(), key.Key.begin());
  ASSIGN_OR_RETURN(key.ID, KeyID(key.Key));
  if (line.id != key.ID) {
    return failf("key id {} does not match the key material (derived {})", utils::quote(line.id), utils::quote(key.ID));
  }
  return key;
}

Status WritePrivateKey(const std::string& path, const PrivateKey& key) {
  TRY(utils::mkdirAll(utils::dirName(path), 0700));
  ASSIGN_OR_RETURN(utils::Fd fd, utils::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  std::string text = key.Marshal();
  WipeOnExit wipeText(text);
  Status written = utils::writeAll(fd.get(), text, path);
  if (written && ::fsync(fd.get()) != 0) written = failSystem("fsync", path, errno);
  // An error on closing is not reported: the data has reached stable storage by then.
  fd.reset();
  if (!written) {
    // The file is ours (created exclusively above); left half-written it would make the next attempt
    // fail with "file exists".
    std::ignore = ::unlink(path.c_str());
  }
  return written;
}

Status WritePublicKey(const std::string& path, const PublicKey& key) {
  TRY(utils::mkdirAll(utils::dirName(path), 0755));
  return utils::writeFileAtomic(path, key.Marshal(), 0644);
}

Result<PublicKey> LoadPublicKey(const std::string& path) {
  ASSIGN_OR_RETURN(const std::optional<std::string> text, utils::readRegularFile(path, kMaxKeyFileBytes));
  if (!text) return keyFileTooLarge(path);
  return ParsePublicKey(*text);
}

Result<PrivateKey> LoadPrivateKey(const std::string& path) {
  // The permissions are checked on the descriptor that is then read, so the file cannot be swapped
  // between the check and the read.
  ASSIGN_OR_RETURN(const utils::RegularFile file, utils::openRegularFile(path));
  const mode_t mode = file.status.st_mode;
  if ((mode & 077) != 0) {
    return failf("private key {} is accessible by other users (mode {}); chmod 600 it", path,
                 utils::modeString(mode & 0777));
  }
  if (file.status.st_size > static_cast<off_t>(kMaxKeyFileBytes)) return keyFileTooLarge(path);
  ASSIGN_OR_RETURN(std::string text, readSecret(file.fd.get(), path));
  WipeOnExit wipeText(text);
  return ParsePrivateKey(text);
}

}  // namespace kolv::signing
