#include "repo/utils/indexFile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <fmt/core.h>

#include "common/package/fileName.hpp"
#include "common/utils/fs.hpp"
#include "repo/utils/layout.hpp"

namespace kolv::repo::utils {

namespace {

using OpenConnection = Result<std::unique_ptr<database::Repo>> (*)(const std::string&, std::source_location);

// The file is opened first, without waiting on a FIFO and refusing anything but a regular file, so
// that a planted pipe or device cannot hang SQLite's own open.
Result<OpenIndex> openIndex(const std::string& repoPath, OpenConnection connect) {
  const std::string path = IndexPath(repoPath);
  OpenIndex index;
  ASSIGN_OR_RETURN_WRAP(kolv::utils::RegularFile file, kolv::utils::openRegularFile(path),
                        fmt::format("opening {}", path));
  index.file = std::move(file.fd);
  ASSIGN_OR_RETURN_WRAP(index.connection, connect(path, std::source_location::current()),
                        fmt::format("opening {}", path));
  return index;
}

}  // namespace

Result<bool> HasHotJournal(const std::string& repoPath) {
  const std::string path = IndexJournalPath(repoPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return failSystem("stat", path, errno);
  }
  // SQLite leaves no journal behind a finished transaction; an empty one holds nothing to roll back.
  return st.st_size > 0;
}

Result<OpenIndex> OpenIndexReadOnly(const std::string& repoPath) {
  ASSIGN_OR_RETURN(const bool journal, HasHotJournal(repoPath));
  if (journal) {
    return failf(
        "{}: a writer was interrupted inside a transaction; the index is not read until a command that "
        "changes the repository (such as create-repo) rolls the journal back",
        IndexJournalPath(repoPath));
  }
  return openIndex(repoPath, database::RepoOpenReadOnly);
}

Result<OpenIndex> OpenIndexForChange(const std::string& repoPath) {
  return openIndex(repoPath, database::RepoOpenExisting);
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
