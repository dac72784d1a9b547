// The reproducible archive writer: packs a directory tree into a gzip-compressed tar stream whose
// bytes depend only on the names, types, permission bits, link targets and contents in the tree and
// on the archive time it is given. Entries are sorted, owners cleared and every entry carries one
// time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/global/error.hpp"
#include "common/tarUtils/packOptions.hpp"
#include "common/tarUtils/sink.hpp"
#include "common/tarUtils/tarWriter.hpp"

namespace kolv::tarutils {

// Packs the tree below `source` with `options.workers` compression workers, every entry stamped
// `options.archiveTime`, and sends the compressed stream to every sink, each chunk to the sinks in
// the order given. The sinks are not closed; after a failure they keep what was written,
// with the tar and gzip ends added as far as the failure allows.
Status Tar(const std::string& source, const std::vector<Sink*>& sinks, const PackOptions& options);

// Returns the paths below `root` ("<root>/<relative name>"), the root excluded, in ascending byte
// order. Symbolic links are listed, never followed.
Result<std::vector<std::string>> collectPaths(const std::string& root);

// Writes the entry for `path`, one of collectPaths(root), stamped with `mtime`.
Status writeTarEntry(TarWriter& writer, const std::string& root, const std::string& path,
                     std::chrono::sys_seconds mtime);

}  // namespace kolv::tarutils
