// The checks read the repository the way a client would, and trust none of it: index rows may name
// files with "/" in them, packages/ may hold links, pipes or directories where files should be, and
// any name from either may hold control characters, so every path in a report line is escaped when
// it needs to be.
#include "repo/utils/verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "common/package/fileName.hpp"
#include "common/signing/signature.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/reader.hpp"
#include "common/utils/text.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/lock.hpp"

namespace kolv::repo::utils {

namespace {

using Problems = std::vector<std::string>;

// Returns `text` as it is when it shows as itself, else quoted with escapes, so that a name from the
// index or from packages/ can neither break a report line nor pass for another.
std::string shown(std::string_view text) {
  std::string escaped = kolv::utils::escape(text);
  return escaped == text ? std::move(escaped) : kolv::utils::quote(text);
}

// A fault is reported and the check goes on; only a termination signal stops it.
Status problemOrStop(Problems& problems, Error error) {
  if (error.isInterrupted()) return fail(std::move(error));
  problems.push_back(error.message());
  return {};
}

// Checks repo.db.sig against the name, the key and, when known, the digest of the index's bytes.
Status checkSignature(const std::string& repoPath, const std::string& name, const signing::PublicKey& key,
                      const std::optional<std::string>& indexDigest, Problems& problems) {
  const std::string path = SignaturePath(repoPath);
  // Bounded before it is read: a signature is a few hundred bytes.
  auto text = kolv::utils::readRegularFile(path, signing::kMaxSignatureFileBytes);
  if (!text) {
    if (text.error().is(ENOENT)) {
      problems.push_back(fmt::format("{}: missing: the index is not signed", shown(path)));
      return {};
    }
    return problemOrStop(problems, std::move(text).error());
  }
  const std::optional<std::string>& contents = *text;
  if (!contents) {
    problems.push_back(
        fmt::format("{}: larger than {} bytes: not a signature", shown(path), signing::kMaxSignatureFileBytes));
    return {};
  }
  const auto signature = signing::ParseSignature(*contents);
  if (!signature) {
    problems.push_back(fmt::format("{}: malformed: {}", shown(path), signature.error().message()));
    return {};
  }

  if (signature->Repo != name) {
    problems.push_back(fmt::format("{}: signed as repository {}, not {}", shown(path),
                                   kolv::utils::quote(signature->Repo), kolv::utils::quote(name)));
  }
  if (signature->File != kIndexFile) {
    problems.push_back(fmt::format("{}: signs the file {}, not {}", shown(path), kolv::utils::quote(signature->File),
                                   kolv::utils::quote(kIndexFile)));
  }
  if (signature->KeyID != key.ID) {
    // Checking against another key would only say the same again.
    problems.push_back(fmt::format("{}: signed by key {}, not by key {}", shown(path), signature->KeyID, key.ID));
  } else {
    ASSIGN_OR_RETURN(const bool verified, signature->VerifiedBy(key));
    if (!verified)
      problems.push_back(fmt::format("{}: the signature does not verify with key {}", shown(path), key.ID));
  }
  if (indexDigest && signature->Sha256 != *indexDigest) {
    problems.push_back(fmt::format("{}: SHA-256 {} is not the {} signed", shown(IndexPath(repoPath)), *indexDigest,
                                   signature->Sha256));
  }
  return {};
}

// What the index records for a file: its size and digest. Rows sharing a file may disagree.
using Recorded = std::pair<std::int64_t, std::string>;

// Checks one file of packages/ (open as `dirFd`, or -1 when the directory is missing) against what
// the rows naming it record.
Status checkPackageFile(int dirFd, const std::string& file, const std::string& path,
                        const std::vector<Recorded>& recorded, Problems& problems) {
  if (dirFd < 0) {
    problems.push_back(fmt::format("{}: missing", shown(path)));
    return {};
  }
  // A link is never followed, and a pipe must not make the open wait.
  auto opened = kolv::utils::openFileAt(dirFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, path);
  if (!opened) {
    if (opened.error().is(ENOENT)) {
      problems.push_back(fmt::format("{}: missing", shown(path)));
    } else if (opened.error().is(ELOOP)) {
      problems.push_back(fmt::format("{}: not a regular file (symbolic link)", shown(path)));
    } else {
      return problemOrStop(problems, std::move(opened).error());
    }
    return {};
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return problemOrStop(problems, Error::system("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    problems.push_back(fmt::format("{}: not a regular file ({})", shown(path), kolv::utils::fileKind(st.st_mode)));
    return {};
  }

  // The bytes are hashed once, and only when some row expects this size.
  std::optional<std::string> digest;
  for (const auto& [size, sha256] : recorded) {
    if (size != st.st_size) {
      problems.push_back(fmt::format("{}: {} bytes, the index says {}", shown(path), st.st_size, size));
      continue;
    }
    if (!digest) {
      kolv::utils::FdReader reader(opened->get(), path);
      auto hashed = signing::DigestFile(reader);
      if (!hashed) return problemOrStop(problems, std::move(hashed).error());
      digest = std::move(*hashed);
    }
    if (*digest != sha256) {
      problems.push_back(fmt::format("{}: SHA-256 {}, the index says {}", shown(path), *digest, shown(sha256)));
    }
  }
  return {};
}

// Says what an entry of packages/ that no row names is, when it is not a plain file.
std::string strayKind(int dirFd, std::string_view name, unsigned char type) {
  if (kolv::utils::AtomicFileTarget(name)) return " (a temporary file an interrupted writer left)";
  mode_t mode = DTTOIF(type);
  if (type == DT_UNKNOWN) {
    // Some file systems leave the type to a stat.
    struct stat st {};
    const std::string entry(name);
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    mode = st.st_mode;
  }
  // A removal sets aside anything but a directory.
  if (!S_ISDIR(mode) && RemovedFileName(name)) return " (a package file an interrupted removal left)";
  if (S_ISREG(mode)) return "";
  return fmt::format(" ({})", kolv::utils::fileKind(mode));
}

// Checks every live row's file, then reports what else packages/ holds.
Status checkPackages(const std::string& repoPath, const std::vector<IndexedPackage>& packages, Problems& problems) {
  const std::string packagesPath = PackagesPath(repoPath);
  // packages/ itself may be a link, as the writers allow: a repository may keep its files elsewhere.
  kolv::utils::Fd dir;
  // Without packages/ every file is missing; with one that cannot be read (or is no directory) the
  // files cannot be judged, and that one line says so.
  bool filesUnknown = false;
  if (auto opened = kolv::utils::openFile(packagesPath, O_RDONLY | O_DIRECTORY); opened) {
    dir = std::move(*opened);
  } else if (opened.error().is(ENOENT)) {
    problems.push_back(fmt::format("{}: missing", shown(packagesPath)));
  } else {
    TRY(problemOrStop(problems, std::move(opened).error()));
    filesUnknown = true;
  }

  // Rows come sorted by file name, so the rows sharing a file are neighbours.
  std::set<std::string, std::less<>> named;
  for (auto group = packages.begin(); group != packages.end();) {
    const auto end =
        std::find_if(group, packages.end(), [&](const IndexedPackage& p) { return p.file != group->file; });
    if (!package::IsPlainFileName(group->file)) {
      for (auto row = group; row != end; ++row) {
        problems.push_back(fmt::format("{}: package row {} names the file {}, which is not a plain file name",
                                       shown(IndexPath(repoPath)), row->row.package.ID, kolv::utils::quote(row->file)));
      }
      group = end;
      continue;
    }
    std::vector<Recorded> recorded;
    for (auto row = group; row != end; ++row) {
      Recorded r{row->row.package.Size, row->row.package.Sha256};
      if (std::ranges::find(recorded, r) == recorded.end()) recorded.push_back(std::move(r));
    }
    if (!filesUnknown) {
      TRY(checkPackageFile(dir.get(), group->file, PackageFilePath(repoPath, group->file), recorded, problems));
    }
    named.insert(group->file);
    group = end;
  }
  if (!dir) return {};

  std::map<std::string, unsigned char> strays;
  kolv::utils::DirLister lister;
  TRY(lister.list(dir.get(), packagesPath, [&](std::string_view name, unsigned char type) -> Status {
    if (!named.contains(name)) strays.emplace(name, type);
    return {};
  }));
  for (const auto& [name, type] : strays) {
    problems.push_back(fmt::format("{}: not named by the index{}", shown(PackageFilePath(repoPath, name)),
                                   strayKind(dir.get(), name, type)));
  }
  return {};
}

// Says what no add-to-repo could have written into the rows of `packages`: every value a package
// gives is UTF-8 text, the digest is lower-case hexadecimal, a size is never negative, and a
// package's dependency names are the keys of one table, which are kept in lower case.
void checkRows(const std::string& repoPath, const std::vector<IndexedPackage>& packages, Problems& problems) {
  const std::string index = shown(IndexPath(repoPath));
  const auto notUtf8 = [&](std::string_view row, std::string_view field, const std::string& value) {
    if (kolv::utils::isUtf8(value)) return false;
    problems.push_back(fmt::format("{}: {}: {} {} is not UTF-8 text", index, row, field, kolv::utils::quote(value)));
    return true;
  };
  for (const IndexedPackage& indexed : packages) {
    const database::RepoModelPkgs& p = indexed.row.package;
    const std::string row = fmt::format("package row {}", p.ID);
    notUtf8(row, "name", p.Name);
    notUtf8(row, "version", p.Version);
    notUtf8(row, "subversion", p.Subversion);
    notUtf8(row, "arch", p.Arch);
    if (!notUtf8(row, "SHA-256", p.Sha256) && !signing::IsSha256Hex(p.Sha256)) {
      problems.push_back(fmt::format("{}: {}: SHA-256 {} is not 64 lower-case hexadecimal digits", index, row,
                                     kolv::utils::quote(p.Sha256)));
    }
    if (p.Size < 0) problems.push_back(fmt::format("{}: {}: size {} is negative", index, row, p.Size));

    // Dependency names are manifest keys, which compare without regard to ASCII case; the first row
    // of each name, in the order the rows come.
    std::map<std::string, const database::RepoModelDependencies*> firstOfName;
    for (const database::RepoModelDependencies& d : indexed.row.dependencies) {
      const std::string dependencyRow = fmt::format("dependency row {} of package row {}", d.ID, p.ID);
      notUtf8(dependencyRow, "constraint", d.VersionConstraint);
      if (notUtf8(dependencyRow, "name", d.Name)) continue;
      std::string lower = kolv::utils::asciiLower(d.Name);
      if (lower != d.Name) {
        problems.push_back(
            fmt::format("{}: {}: name {} is not in lower case", index, dependencyRow, kolv::utils::quote(d.Name)));
      }
      const auto [first, isFirst] = firstOfName.emplace(std::move(lower), &d);
      if (!isFirst) {
        problems.push_back(fmt::format("{}: {}: name {} is a second entry for {} (dependency row {})", index,
                                       dependencyRow, kolv::utils::quote(d.Name),
                                       kolv::utils::quote(first->second->Name), first->second->ID));
      }
    }
  }
}

}  // namespace

Result<VerifyReport> VerifyRepo(const std::string& repoPath, const std::string& name, const signing::PublicKey& key) {
  ASSIGN_OR_RETURN(const kolv::utils::Fd lock, LockRepositoryShared(repoPath));
  VerifyReport report;

  ASSIGN_OR_RETURN(const bool journal, HasHotJournal(repoPath));
  if (journal) {
    // The file is not the committed index until a writer rolls the journal back, and rolling back is
    // writing: the signature is checked alone.
    report.problems.push_back(
        fmt::format("{}: a writer was interrupted inside a transaction; the index is not "
                    "checked until a command that changes the repository rolls it back",
                    shown(IndexJournalPath(repoPath))));
    TRY(checkSignature(repoPath, name, key, std::nullopt, report.problems));
    return report;
  }

  // The signature is checked against the bytes copied, before a single statement runs on them.
  ASSIGN_OR_RETURN(const OpenIndex index,
                   OpenIndexFile(repoPath, IndexMode::ReadOnly, [&](const std::string& indexDigest) {
                     return checkSignature(repoPath, name, key, indexDigest, report.problems);
                   }));
  ASSIGN_OR_RETURN(const std::vector<IndexedPackage> packages, ReadPackages(*index.connection, repoPath));
  report.packages = packages.size();

  checkRows(repoPath, packages, report.problems);
  TRY(checkPackages(repoPath, packages, report.problems));
  return report;
}

}  // namespace kolv::repo::utils
