// The package is read twice. First the extractor unpacks it exactly as a repository's intake does,
// so every refusal is the intake's own; then the tar headers are read again: for the modes the
// extractor does not keep (it drops setuid, setgid and sticky bits, so a repository stores the
// package without them) once the archive is known to be within the limits, or, when the extractor
// stopped at a refusal, for the other entries its header rules refuse, so that one run names them all.
#include "builder/utils/packageCheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "common/global/interrupt.hpp"
#include "common/package/identity.hpp"
#include "common/package/manifest.hpp"
#include "common/package/scratchDir.hpp"
#include "common/package/unpack.hpp"
#include "common/tarUtils/gzipReader.hpp"
#include "common/tarUtils/tarReader.hpp"
#include "common/tarUtils/untar.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/reader.hpp"

namespace kolv::builder::utils {

namespace {

constexpr std::string_view kRefused = "a repository refuses such a package; build it again with kolv-builder";

// At most this many findings of one kind name their entry, the rest are counted: a package of many
// such entries must not make the check hold a name for each.
constexpr std::int64_t kNamedPerKind = 20;

Finding errorFinding(std::string file, std::string key, std::string message, std::string hint) {
  return Finding{Severity::Error, std::move(file), std::move(key), std::move(message), std::move(hint)};
}

// The paths below the scratch directory that messages name, each as the package holds it: the
// directory is gone by the time anyone reads them. The extractor names them below the directory's
// real path, other steps below the path it was made under.
class PackagePaths {
 public:
  explicit PackagePaths(const std::string& scratch) : scratch_{scratch, scratch} {
    if (auto resolved = kolv::utils::realPath(scratch)) scratch_[1] = *std::move(resolved);
    // The longer first, so that neither is taken out of the middle of the other.
    if (scratch_[1].size() > scratch_[0].size()) std::swap(scratch_[0], scratch_[1]);
  }

  // Returns the message of `error` with every path below the scratch directory made relative to the
  // package's top, and the directory itself named ".".
  std::string message(const Error& error) const {
    std::string text = error.message();
    for (const std::string& dir : scratch_) {
      text = replaceAll(text, dir + "/", "");
      text = replaceAll(text, dir, ".");
    }
    return text;
  }

 private:
  // Builds a new string rather than replacing in place, which g++ 12 at -O3 warns about falsely.
  static std::string replaceAll(const std::string& text, const std::string& from, std::string_view to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
      out.append(text, done, at - done).append(to);
      done = at + from.size();
    }
    return out.append(text, done);
  }

  std::array<std::string, 2> scratch_;
};

std::string modeText(std::int64_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The warnings the raw modes of the entries call for, kNamedPerKind of each kind naming their entry
// and then one that counts the rest.
class ModeWarnings {
 public:
  explicit ModeWarnings(std::vector<Finding>& findings) : findings_(findings) {}

  void judge(const tarutils::TarEntry& entry) {
    const bool regular = entry.typeflag == '0';
    const bool directory = entry.typeflag == '5';
    if (regular && (entry.mode & S_ISUID) != 0) {
      add(kSetuid, entry,
          fmt::format("setuid file (mode {}); a repository stores it without the bit", modeText(entry.mode)));
    }
    if (regular && (entry.mode & S_ISGID) != 0) {
      add(kSetgid, entry,
          fmt::format("setgid file (mode {}); a repository stores it without the bit", modeText(entry.mode)));
    }
    if ((regular || directory) && (entry.mode & S_IWOTH) != 0) {
      add(kWorldWritable, entry,
          fmt::format("world-writable {} (mode {})", directory ? "directory" : "file", modeText(entry.mode)));
    }
  }

  // Adds, for each kind with more entries than were named, one warning on the package file `file`.
  void countRest(const std::string& file) {
    for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
      if (counts_[kind] <= kNamedPerKind) continue;
      findings_.push_back(
          Finding{Severity::Warning, file, "",
                  fmt::format("{} more {} not named here", counts_[kind] - kNamedPerKind, kKinds[kind].plural),
                  std::string(kKinds[kind].hintForRest)});
    }
  }

 private:
  struct Kind {
    std::string_view plural;
    std::string_view hint;
    std::string_view hintForRest;
  };
  enum : std::size_t { kSetuid, kSetgid, kWorldWritable };
  static constexpr std::array<Kind, 3> kKinds = {{
      {"setuid files", "install it without the setuid bit", "install them without the setuid bit"},
      {"setgid files", "install it without the setgid bit", "install them without the setgid bit"},
      {"world-writable files and directories", "take write permission from others: chmod o-w",
       "take write permission from others: chmod o-w"},
  }};

  void add(std::size_t kind, const tarutils::TarEntry& entry, std::string message) {
    if (++counts_[kind] > kNamedPerKind) return;
    findings_.push_back(Finding{Severity::Warning, kolv::utils::escape(entry.name), "", std::move(message),
                                std::string(kKinds[kind].hint)});
  }

  std::vector<Finding>& findings_;
  std::array<std::int64_t, kKinds.size()> counts_{};
};

// The entries that the extractor's header rules refuse besides the one the extraction stopped at,
// kNamedPerKind of them named and then one error that counts the rest.
class RefusedEntries {
 public:
  RefusedEntries(std::vector<Finding>& findings, Finding stoppedAt)
      : findings_(findings), stoppedAt_(std::move(stoppedAt)) {}

  void judge(const tarutils::TarEntry& entry) {
    const Status checked = tarutils::CheckEntry(entry, package::kPackageUntarOptions.AllowLinks);
    if (checked) return;
    Finding finding =
        errorFinding(kolv::utils::escape(entry.name), "", checked.error().message(), std::string(kRefused));
    // The extraction has reported its own refusal already.
    if (!metStoppedAt_ && finding.file == stoppedAt_.file && finding.message == stoppedAt_.message) {
      metStoppedAt_ = true;
      return;
    }
    if (++count_ <= kNamedPerKind) findings_.push_back(std::move(finding));
  }

  // Adds, when more entries were refused than named, one error on the package file `file`.
  void countRest(const std::string& file) {
    if (count_ <= kNamedPerKind) return;
    findings_.push_back(errorFinding(file, "",
                                     fmt::format("{} more refused entries not named here", count_ - kNamedPerKind),
                                     std::string(kRefused)));
  }

 private:
  std::vector<Finding>& findings_;
  const Finding stoppedAt_;
  bool metStoppedAt_ = false;
  std::int64_t count_ = 0;
};

// Reads the entries of the package open at `fd` from its start, handing each to `judge`, within the
// extractor's limits should the file have changed since it was unpacked. The reader's error, when
// one ends the reading, is returned as the value: it is a finding, not a failure of the check.
Result<std::optional<Error>> readEntries(int fd, const std::string& packagePath,
                                         const std::function<void(const tarutils::TarEntry&)>& judge) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return failSystem("seek", packagePath, errno);
  kolv::utils::FdReader source(fd, packagePath);
  auto gzip = tarutils::GzipReader::Open(source);
  if (!gzip) {
    if (gzip.error().isInterrupted()) return fail(std::move(gzip).error());
    return std::optional(std::move(gzip).error());
  }
  tarutils::TarReader reader(**gzip);
  reader.limitExtensionBytes(package::kPackageUntarOptions.MaxBytes);
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  for (;;) {
    TRY(global::CheckInterrupted());
    auto next = reader.next();
    if (!next) {
      if (next.error().isInterrupted()) return fail(std::move(next).error());
      return std::optional(std::move(next).error());
    }
    const std::optional<tarutils::TarEntry>& entry = *next;
    if (!entry.has_value()) return std::nullopt;
    bytes += entry->size;
    if (++entries > package::kPackageUntarOptions.MaxEntries || bytes > package::kPackageUntarOptions.MaxBytes) {
      return std::nullopt;
    }
    judge(*entry);
  }
}

// Adds the mode warnings of the package open at `fd`, which the extraction has accepted.
Status judgeModes(int fd, const std::string& packagePath, const std::string& file, std::vector<Finding>& findings) {
  ModeWarnings warnings(findings);
  ASSIGN_OR_RETURN(const std::optional<Error> ended,
                   readEntries(fd, packagePath, [&](const tarutils::TarEntry& entry) { warnings.judge(entry); }));
  if (ended) findings.push_back(errorFinding(file, "", ended->message(), std::string(kRefused)));
  warnings.countRest(file);
  return {};
}

// Adds the refusals of the entries past `stoppedAt`, the extraction's own, that the header rules
// decide; the extraction ends at its first refusal, the check names every entry to fix.
Status judgeRefusedEntries(int fd, const std::string& packagePath, const std::string& file, Finding stoppedAt,
                           std::vector<Finding>& findings) {
  RefusedEntries refused(findings, stoppedAt);
  ASSIGN_OR_RETURN(const std::optional<Error> ended,
                   readEntries(fd, packagePath, [&](const tarutils::TarEntry& entry) { refused.judge(entry); }));
  if (ended && ended->message() != stoppedAt.message) {
    findings.push_back(errorFinding(file, "", ended->message(), std::string(kRefused)));
  }
  refused.countRest(file);
  return {};
}

}  // namespace

Result<std::vector<Finding>> CheckPackageFile(const std::string& packagePath) {
  const std::string file = kolv::utils::escape(kolv::utils::baseName(packagePath));
  std::vector<Finding> findings;
  // A FIFO or a device would block the read or never end, as it would for the intake.
  auto opened = kolv::utils::openRegularFile(packagePath);
  if (!opened) {
    findings.push_back(errorFinding(file, "", opened.error().message(), "give the path of a package file"));
    return findings;
  }

  // Not the intake's shared parent: that belongs to whichever user made it first, and the check is
  // run by anyone. Its name is predictable, so another user may have taken it; Create then makes a
  // fresh one.
  ASSIGN_OR_RETURN(const package::ScratchDir dir,
                   package::ScratchDir::Create("builder", {fmt::format("kolv-check-{}", ::geteuid())}));
  const PackagePaths paths(dir.path());
  {
    kolv::utils::FdReader source(opened->fd.get(), packagePath);
    if (Status unpacked = package::UnpackPackage(source, dir.path()); !unpacked) {
      const Error& error = unpacked.error();
      if (error.isInterrupted()) return fail(std::move(unpacked).error());
      // A refusal about one entry is shown on that entry: a package may hold hundreds of links.
      const std::string on = error.subject().empty() ? file : kolv::utils::escape(error.subject());
      findings.push_back(errorFinding(on, "", paths.message(error), std::string(kRefused)));
      TRY(judgeRefusedEntries(opened->fd.get(), packagePath, file, findings.back(), findings));
      return findings;
    }
  }

  const std::string manifestFile(package::kManifestFile);
  auto manifest = package::ReadManifest(dir.path());
  if (!manifest) {
    findings.push_back(errorFinding(manifestFile, "", paths.message(manifest.error()),
                                    fmt::format("a package holds a readable {} at its top", manifestFile)));
    return findings;
  }
  for (package::ManifestProblem& problem : package::ManifestProblems(package::ReadIdentity(**manifest), **manifest)) {
    findings.push_back(errorFinding(manifestFile, std::move(problem.key), problem.error.message(),
                                    "a repository refuses the package; fix the recipe and build it again"));
  }
  if (Status size = package::CheckRepackedSize(dir.path()); !size) {
    if (size.error().isInterrupted()) return fail(std::move(size).error());
    findings.push_back(errorFinding(file, "", paths.message(size.error()), std::string(kRefused)));
  }
  TRY(judgeModes(opened->fd.get(), packagePath, file, findings));
  return findings;
}

}  // namespace kolv::builder::utils
