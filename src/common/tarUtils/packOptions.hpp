// What packing takes from the environment: the compression workers and the time every entry
// carries. A command reads them once, at its start, so that a refused value stops it before it
// changes anything, and hands them down to the writers, which never read the environment.
#pragma once

#include <chrono>

#include "common/global/error.hpp"

namespace kolv::tarutils {

struct PackOptions {
  // Compression workers, 1 to kMaxGzipWorkers; the bytes do not depend on it.
  unsigned workers = 1;
  // The modification time of every entry.
  std::chrono::sys_seconds archiveTime{};
};

// Returns the number of compression workers: the CPUs this process may run on, or KOLV_JOBS when it
// is set (a whole number from 1 to kMaxGzipWorkers).
Result<unsigned> CompressionWorkers();

// Returns SOURCE_DATE_EPOCH in seconds, or the Unix epoch when it is unset or not a signed decimal
// 64-bit integer.
std::chrono::sys_seconds archiveModTime();

// Reads KOLV_JOBS and SOURCE_DATE_EPOCH as above; fails only on a refused KOLV_JOBS.
Result<PackOptions> PackOptionsFromEnvironment();

}  // namespace kolv::tarutils
