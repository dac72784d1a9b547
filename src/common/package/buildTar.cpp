#include "common/package/buildTar.hpp"

#include "common/logger/logger.hpp"
#include "common/tarUtils/sink.hpp"
#include "common/tarUtils/tar.hpp"
#include "common/utils/atomicFile.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"

namespace kolv::package {

Status PkgBuildTar(const std::string& fileName, const std::string& sourceDir, const std::string& outputDir,
                   const std::vector<tarutils::Sink*>& alsoTo) {
  // The logger keeps the name its lines have always carried.
  const logger::Logger log = logger::NewLogger("common", "utils.PkgBuildTar");
  const std::string target = utils::joinPath({outputDir, fileName});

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
  if (auto packed = tarutils::Tar(sourceDir, sinks); !packed) {
    log.VerboseError(packed.error().message());
    return packed;  // the temporary file goes with `file`
  }
  if (auto committed = file->commit(); !committed) {
    log.VerboseError(committed.error().message());
    return committed;
  }
  return {};
}

}  // namespace kolv::package
