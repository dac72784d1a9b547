// The package is read twice. First the extractor unpacks it exactly as a repository's intake does,
// so every refusal is the intake's own; then, once the archive is known to be within the limits,
// the tar headers are read again for the modes the extractor does not keep (it drops setuid, setgid
// and sticky bits, so a repository stores the package without them).
#include "builder/utils/packageCheck.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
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
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/reader.hpp"

namespace kolv::builder::utils {

namespace {

constexpr std::string_view kRefused = "a repository refuses such a package; build it again with kolv-builder";

// At most this many warnings of one kind name their entry, the rest are counted: a package of many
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

// Reads the headers of the package open at `fd` from its start and adds the mode warnings. The
// extraction has already accepted the archive; the same limits bound this read should the file have
// changed since.
Status judgeModes(int fd, const std::string& packagePath, const std::string& file, std::vector<Finding>& findings) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return failSystem("seek", packagePath, errno);
  kolv::utils::FdReader source(fd, packagePath);
  auto gzip = tarutils::GzipReader::Open(source);
  if (!gzip) return fail(std::move(gzip).error());
  tarutils::TarReader reader(**gzip);
  reader.limitExtensionBytes(package::kPackageUntarOptions.MaxBytes);
  ModeWarnings warnings(findings);
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  for (;;) {
    TRY(global::CheckInterrupted());
    auto next = reader.next();
    if (!next) {
      if (next.error().isInterrupted()) return fail(std::move(next).error());
      findings.push_back(errorFinding(file, "", next.error().message(), std::string(kRefused)));
      break;
    }
    const std::optional<tarutils::TarEntry>& entry = *next;
    if (!entry.has_value()) break;
    bytes += entry->size;
    if (++entries > package::kPackageUntarOptions.MaxEntries || bytes > package::kPackageUntarOptions.MaxBytes) {
      break;
    }
    warnings.judge(*entry);
  }
  warnings.countRest(file);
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
      if (unpacked.error().isInterrupted()) return fail(std::move(unpacked).error());
      findings.push_back(errorFinding(file, "", paths.message(unpacked.error()), std::string(kRefused)));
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
