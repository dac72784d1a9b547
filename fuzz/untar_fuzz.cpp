// Fuzz target for the whole extraction path: the input is a gzip-compressed tar stream, unpacked with
// small limits and links allowed into a fresh directory that is removed afterwards. Refusals are
// expected; a crash, a sanitizer report, anything appearing beside the destination or a symbolic link
// whose text leads out of it is a bug. The tar reader also reads the decompressed stream on its own,
// once whole and once in pieces of a few bytes: both readings must agree and keep the promises the
// reader makes about the entries it delivers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <zlib.h>

#include "common/tarUtils/gzipReader.hpp"
#include "common/tarUtils/tarReader.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"

namespace {

using kolv::utils::MemoryReader;

constexpr kolv::tarutils::UntarOptions kOptions{
    .MaxEntries = 64, .MaxBytes = 1 << 20, .AllowLinks = true, .PreserveSpecial = false};

[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "untar_fuzz: %s: %s\n", what, path.c_str());
  std::abort();
}

std::vector<std::string> children(const std::string& dir) {
  std::vector<std::string> names;
  const kolv::utils::DirPtr handle(::opendir(dir.c_str()));
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Every symbolic link left in the tree must, read as text from the directory it sits in, name a place
// inside the destination: the extraction checks that where each link is made.
void checkLink(const std::string& dest, const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) die("readlink", path);
  const std::string target(buffer, static_cast<std::size_t>(n));
  const std::string lexical = kolv::utils::cleanPath(kolv::utils::dirName(path) + "/" + target);
  if (target.starts_with('/') || (lexical != dest && !lexical.starts_with(dest + "/"))) {
    die("symbolic link leading out", path + " -> " + target);
  }
}

// Removes a tree whatever the modes the archive gave its directories; links are never followed. With
// `dest` set, each link met is checked on the way.
void removeTree(const std::string& dest, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode) && !dest.empty()) checkLink(dest, path);
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    for (const std::string& name : children(path)) removeTree(dest, path + "/" + name);
    if (::rmdir(path.c_str()) != 0) die("cannot remove", path);
  } else if (::unlink(path.c_str()) != 0) {
    die("cannot remove", path);
  }
}

std::string makeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolv-untar-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp", pattern);
  return pattern;
}

const std::string& fuzzRoot() {
  static const std::string root = makeRoot();
  // Registered once `root` exists, so the removal runs before `root` itself is destroyed.
  static const bool removedAtExit = std::atexit([] { removeTree("", fuzzRoot()); }) == 0;
  (void)removedAtExit;
  return root;
}

// Hands out memory in pieces of 1 to 7 bytes, so that every short-read path of the tar reader runs.
class TricklingReader final : public kolv::utils::Reader {
 public:
  explicit TricklingReader(std::string_view data) : rest_(data) {}
  kolv::Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), rest_.size(), std::size_t{1} + (step_++ % 7)});
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t step_ = 0;
};

// Every entry the reader delivers with its content, then its error if one ended the reading.
std::string listTar(kolv::utils::Reader& source) {
  kolv::tarutils::TarReader reader(source);
  std::string listing;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return listing + "error: " + entry.error().message();
    if (!*entry) return listing;
    const kolv::tarutils::TarEntry& e = **entry;
    const std::string line = std::string(1, e.typeflag) + " " + std::to_string(e.size) + " " + std::to_string(e.mode) +
                             " " + e.name + " -> " + e.linkname;
    if (e.name.find('\0') != std::string::npos || e.linkname.find('\0') != std::string::npos) die("NUL in", line);
    if (e.size < 0 || e.typeflag == '\0') die("bad size or type", line);
    if (e.typeflag == '0' && e.name.ends_with('/')) die("regular file with a directory name", line);
    if (e.typeflag >= '1' && e.typeflag <= '6' && e.size != 0) die("content on an entry without content", line);
    listing += line + "\n";
    std::int64_t got = 0;
    char buffer[1000];
    for (;;) {
      auto n = reader.read(buffer);
      if (!n) return listing + "error: " + n.error().message();
      if (*n == 0) break;
      listing.append(buffer, *n);
      got += static_cast<std::int64_t>(*n);
    }
    if (got != e.size) die("content of another length than the size", line);
    listing += "\n";
  }
}

// Compares a whole and a piecemeal reading of the decompressed stream, when it decompresses.
void checkTarReader(std::string_view compressed) {
  MemoryReader source(compressed);
  auto gzip = kolv::tarutils::GzipReader::Open(source);
  if (!gzip) return;
  std::string plain;
  char buffer[4096];
  while (plain.size() < (std::size_t{4} << 20)) {
    auto n = (*gzip)->read(buffer);
    if (!n) return;
    if (*n == 0) break;
    plain.append(buffer, *n);
  }
  MemoryReader whole(plain);
  TricklingReader pieces(plain);
  if (listTar(whole) != listTar(pieces)) die("readings differ with the size of reads", std::to_string(plain.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The destination sits two levels below the root, so that an escape by one or two ".." steps lands
  // in a directory that is checked afterwards.
  const std::string& root = fuzzRoot();
  const std::string dest = root + "/up/up/dest";
  MemoryReader source(std::string_view(reinterpret_cast<const char*>(data), size));
  std::ignore = kolv::tarutils::UntarWithOptions(dest, source, kOptions);  // most inputs are refused
  const std::pair<std::string, std::string_view> levels[] = {
      {root, "up"}, {root + "/up", "up"}, {root + "/up/up", "dest"}};
  for (const auto& [dir, only] : levels) {
    for (const std::string& name : children(dir)) {
      if (name != only) die("written beside the destination", dir + "/" + name);
    }
  }
  removeTree(dest, dest);
  checkTarReader(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifdef KOLV_LIBFUZZER
// Random bytes rarely survive inflate, so most mutations are made on the decompressed tar stream and
// compressed again; one in eight mutates the compressed bytes to exercise the decompressor itself.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

struct Deflater {
  z_stream zs{};
  bool live = false;
  Deflater() { live = ::deflateInit2(&zs, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (live) ::deflateEnd(&zs);
  }
};

// Decompresses as much as inflates cleanly, up to `limit` bytes.
std::string inflatePrefix(std::string_view compressed, std::size_t limit) {
  MemoryReader source(compressed);
  std::string out;
  auto reader = kolv::tarutils::GzipReader::Open(source);
  if (!reader) return out;
  char buffer[4096];
  while (out.size() < limit) {
    auto n = (*reader)->read(buffer);
    if (!n || *n == 0) break;
    out.append(buffer, std::min(*n, limit - out.size()));
  }
  return out;
}

bool deflateInto(std::string_view plain, std::uint8_t* out, std::size_t maxSize, std::size_t& outSize) {
  Deflater deflater;
  if (!deflater.live) return false;
  deflater.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  deflater.zs.avail_in = static_cast<uInt>(plain.size());
  deflater.zs.next_out = out;
  deflater.zs.avail_out = static_cast<uInt>(maxSize);
  if (::deflate(&deflater.zs, Z_FINISH) != Z_STREAM_END) return false;
  outSize = deflater.zs.total_out;
  return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  constexpr std::size_t kPlainLimit = 256 * 1024;
  if (seed % 8 != 0) {
    std::string plain = inflatePrefix(std::string_view(reinterpret_cast<const char*>(data), size), kPlainLimit);
    const std::size_t used = plain.size();
    plain.resize(std::max<std::size_t>(used * 2, 4096));
    const std::size_t mutated = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(plain.data()), used, plain.size());
    plain.resize(mutated);
    std::size_t outSize = 0;
    if (deflateInto(plain, data, maxSize, outSize)) return outSize;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}
#endif
