#include "repo/utils/indexFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include <fmt/core.h>

#include "common/package/fileName.hpp"
#include "common/signing/crypto.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/reader.hpp"
#include "repo/utils/layout.hpp"

namespace kolv::repo::utils {

namespace {

// The bytes of an SQLite file header that matter here: its magic text, then at offsets 18 and 19 the
// write and read versions, 2 meaning a write-ahead log.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWalVersionOffset = 18;
constexpr std::uint8_t kWalVersion = 2;

// A file SQLite keeps beside the index must be a regular file or absent: SQLite opens it by name and
// waits on a pipe, and a link could make it read or write anything. Tells whether it is there.
Result<bool> sideFileExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return failSystem("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return failf("{}: not a regular file ({})", path, kolv::utils::fileKind(st.st_mode));
  return true;
}

Status checkSideFiles(const std::string& repoPath, IndexMode mode) {
  for (const char* file : {kIndexJournalFile, kIndexWalFile, kIndexShmFile}) {
    const std::string path = IndexSidePath(repoPath, file);
    ASSIGN_OR_RETURN(const bool exists, sideFileExists(path));
    // A reader never lets SQLite near the repository: only a writer would read a log beside the index
    // and fold it into the file.
    if (exists && mode != IndexMode::ReadOnly && std::string_view(file) == kIndexWalFile) {
      return failf(
          "{}: a write-ahead log lies beside the index, which never uses one; if its changes are wanted, "
          "fold them in with sqlite3 {} 'PRAGMA journal_mode=DELETE', otherwise remove it",
          path, IndexPath(repoPath));
    }
  }
  return {};
}

// Refuses an index whose header asks for a write-ahead log: SQLite would make one beside it.
Status checkHeader(int fd, const std::string& path) {
  std::array<char, kWalVersionOffset + 2> header{};
  const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
  if (n < 0) return failSystem("read", path, errno);
  if (static_cast<std::size_t>(n) < header.size() ||
      std::string_view(header.data(), kSqliteMagic.size()) != kSqliteMagic) {
    return {};  // not an SQLite file: SQLite itself says so when it is read
  }
  const auto version = [&](std::size_t at) { return static_cast<std::uint8_t>(header[at]); };
  if (version(kWalVersionOffset) == kWalVersion || version(kWalVersionOffset + 1) == kWalVersion) {
    return failf(
        "reading {}: not a repository index: its header asks for a write-ahead log, which the index never uses", path);
  }
  return {};
}

// Copies the index open as `from` into a new private directory, hashing the bytes on the way.
Status copyIndex(int from, const std::string& path, OpenIndex& index, std::string& copyPath) {
  ASSIGN_OR_RETURN(package::ScratchDir dir, package::ScratchDir::Create("repo"));
  copyPath = kolv::utils::joinPath({dir.path(), kIndexFile});
  index.copyDir.emplace(std::move(dir));
  ASSIGN_OR_RETURN(kolv::utils::Fd copy,
                   kolv::utils::openFile(copyPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  ASSIGN_OR_RETURN(signing::Sha256Stream hash, signing::Sha256Stream::create());
  const auto hashAndWrite = [&](std::string_view data) -> Status {
    TRY(hash.update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    return kolv::utils::writeAll(copy.get(), data, copyPath);
  };
  kolv::utils::FdReader reader(from, path);
  TRY(kolv::utils::copyStream(reader, hashAndWrite));
  ASSIGN_OR_RETURN(const signing::Sha256Digest digest, hash.finish());
  index.sha256 = signing::hexString(digest);
  index.file = std::move(copy);
  return {};
}

// Opens the index file itself; no descriptor when it is missing where it may be made.
Result<kolv::utils::Fd> openIndexBytes(const std::string& path, IndexMode mode) {
  auto file = kolv::utils::openRegularFile(path);
  if (file) return std::move(file->fd);
  if (mode == IndexMode::Create && file.error().is(ENOENT)) return kolv::utils::Fd();
  return fail(std::move(file).error().wrap(fmt::format("opening {}", path)));
}

database::OpenMode connectionMode(IndexMode mode) {
  switch (mode) {
    case IndexMode::ReadOnly: return database::OpenMode::Immutable;
    case IndexMode::ReadWrite: return database::OpenMode::ReadWrite;
    case IndexMode::Create: return database::OpenMode::Create;
  }
  std::unreachable();
}

}  // namespace

Result<bool> HasHotJournal(const std::string& repoPath) {
  const std::string path = IndexJournalPath(repoPath);
  ASSIGN_OR_RETURN(const bool exists, sideFileExists(path));
  if (!exists) return false;
  auto journal = kolv::utils::openRegularFile(path);
  if (!journal) {
    if (journal.error().is(ENOENT)) return false;
    return fail(std::move(journal).error());
  }
  // SQLite writes a journal's header last before it changes the index, and takes a journal that
  // starts with a zero byte for one that holds nothing to roll back.
  char first = 0;
  const ssize_t n = ::pread(journal->fd.get(), &first, 1, 0);
  if (n < 0) return failSystem("read", path, errno);
  if (n == 0 || first == 0) return false;
  // Beside an empty index, SQLite takes the journal for a leftover of another file and ignores it.
  const std::string indexPath = IndexPath(repoPath);
  struct stat index {};
  if (::stat(indexPath.c_str(), &index) != 0) {
    if (errno == ENOENT) return false;
    return failSystem("stat", indexPath, errno);
  }
  return index.st_size > 0;
}

Result<OpenIndex> OpenIndexFile(const std::string& repoPath, IndexMode mode,
                                const std::function<Status(const std::string& sha256)>& beforeReading) {
  const std::string path = IndexPath(repoPath);
  ASSIGN_OR_RETURN(kolv::utils::Fd bytes, openIndexBytes(path, mode));
  TRY(checkSideFiles(repoPath, mode));
  OpenIndex index;
  std::string connectPath = path;
  if (mode == IndexMode::ReadOnly) {
    ASSIGN_OR_RETURN(const bool journal, HasHotJournal(repoPath));
    if (journal) {
      return failf(
          "{}: a writer was interrupted inside a transaction; the index is not read until a command that "
          "changes the repository (such as create-repo) rolls the journal back",
          IndexJournalPath(repoPath));
    }
    TRY(copyIndex(bytes.get(), path, index, connectPath));
    if (beforeReading) TRY(beforeReading(index.sha256));
    TRY(checkHeader(index.file.get(), path));
  } else if (bytes) {
    TRY(checkHeader(bytes.get(), path));
    index.file = std::move(bytes);
  }
  auto connection = database::RepoOpen(connectPath, connectionMode(mode));
  if (!connection) {
    // Where the index may be made, SQLite's own words have always said why it could not be.
    if (mode == IndexMode::Create) return fail(std::move(connection).error());
    return fail(std::move(connection).error().wrap(fmt::format("opening {}", path)));
  }
  index.connection = std::move(*connection);
  const auto rule = mode == IndexMode::ReadOnly ? database::SchemaRule::OnlyOurs : database::SchemaRule::OursAsTables;
  TRY_WRAP(database::CheckSchema(*index.connection, rule), fmt::format("reading {}", path));
  return index;
}

Result<std::vector<IndexedPackage>> ReadPackages(database::Repo& index, const std::string& repoPath) {
  const std::string path = IndexPath(repoPath);
  std::vector<database::PackageWithDependencies> live;
  {
    ASSIGN_OR_RETURN_WRAP(const database::ReadTransaction snapshot, database::ReadTransaction::Begin(index),
                          fmt::format("reading {}", path));
    ASSIGN_OR_RETURN_WRAP(live, index.LivePackages(), fmt::format("reading {}", path));
  }
  std::vector<IndexedPackage> packages;
  packages.reserve(live.size());
  for (auto& row : live) {
    std::string file =
        package::PkgFormatName(row.package.Name, row.package.Version, row.package.Subversion, row.package.Arch);
    packages.push_back({std::move(file), std::move(row)});
  }
  std::ranges::sort(packages, [](const IndexedPackage& a, const IndexedPackage& b) {
    return std::tie(a.file, a.row.package.ID) < std::tie(b.file, b.row.package.ID);
  });
  return packages;
}

}  // namespace kolv::repo::utils
