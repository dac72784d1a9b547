/*
 * Packs a tree through an AtomicFile. The archive goes to the temporary file by an FdSink,
 * followed by any extra sinks, and only commit puts it under the target name; on an earlier return
 * the AtomicFile takes its temporary file with it. The sweep lists the output directory and keeps
 * the names that AtomicFileTarget maps to a package file name. It removes those that are this
 * user's regular files and whose lock it can take at once.
 */
#include "common/package/buildTar.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/logger/logger.hpp"
#include "common/package/fileName.hpp"
#include "common/tarUtils/sink.hpp"
#include "common/tarUtils/tar.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::package {

Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir,
                   const tarutils::PackOptions& options, const std::vector<tarutils::Sink*>& alsoTo) {
  // The logger keeps the name its lines have always carried.
  const logger::Logger log = logger::NewLogger("common", "utils.PkgBuildTar");
  const std::string target = utils::joinPath({outputDir, fileName});

  // An empty outputDir stands for the current directory, here and in the sweep.
  if (auto made = utils::mkdirAll(outputDir.empty() ? "." : outputDir, 0777); !made) {
    log.VerboseError(made.error().message());
    return made;
  }
  auto file = utils::AtomicFile::create(target, 0666);
  if (!file) {
    log.VerboseError("Failed to create package file");
    log.VerboseError(file.error().message());
    return fail(std::move(file).error());
  }
  tarutils::FdSink sink(file->fd(), file->tempPath());
  std::vector<tarutils::Sink*> sinks{&sink};
  sinks.insert(sinks.end(), alsoTo.begin(), alsoTo.end());
  if (auto packed = tarutils::Tar(sourceDir, sinks, options); !packed) {
    log.VerboseError(packed.error().message());
    return packed;  // the temporary file goes with `file`
  }
  // Only commit gives the archive its target name; returning before it leaves the target as it
  // was.
  if (auto committed = file->commit(); !committed) {
    log.VerboseError(committed.error().message());
    return committed;
  }
  return {};
}

Result<std::vector<std::string>> RemoveAbandonedPackageFiles(const std::string& outputDir) {
  std::vector<std::string> removed;
  auto opened = utils::openFile(outputDir.empty() ? "." : outputDir, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error().is(ENOENT)) return removed;
    return fail(std::move(opened).error());
  }
  const int dirFd = opened->get();
  std::vector<std::string> candidates;
  utils::DirLister lister;
  // Names are collected first and unlinked only after the listing ends, so the directory is not
  // changed while it is being read.
  TRY(lister.list(dirFd, outputDir, [&](std::string_view name, unsigned char) -> Status {
    const auto target = utils::AtomicFileTarget(name);
    if (target && target->ends_with(kPkgFileSuffix)) candidates.emplace_back(name);
    return {};
  }));
  for (const std::string& name : candidates) {
    // Non-blocking and no links: only a regular file of ours is looked at, never waited on.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const utils::Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer at work holds the lock; a killed one let go of it with its last descriptor.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const std::string path = utils::joinPath({outputDir, name});
    // The lock is still held here. ENOENT means the file went away in the meantime and is skipped;
    // any other failure ends the sweep with an error.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return failSystem("remove", path, errno);
    }
    removed.push_back(path);
  }
  return removed;
}

}  // namespace kolv::package
