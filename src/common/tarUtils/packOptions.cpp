/*
 * Builds the pack options from the environment: the number of gzip workers, taken from KOLV_JOBS
 * or else from the CPUs this process may run on, and the archive's modification time, taken from
 * SOURCE_DATE_EPOCH or else the epoch.
 */
#include "common/tarUtils/packOptions.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/tarUtils/gzipWriter.hpp"
#include "common/utils/text.hpp"

namespace kolv::tarutils {

Result<unsigned> CompressionWorkers() {
  if (const char* raw = std::getenv("KOLV_JOBS"); raw != nullptr && *raw != '\0') {
    const std::string_view text = raw;
    unsigned jobs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
    // The whole text must parse, so "4x", "0" or "65" is rejected rather than trimmed or clamped.
    if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > kMaxGzipWorkers) {
      return failf("KOLV_JOBS: want a whole number from 1 to {}, got \"{}\"", kMaxGzipWorkers, text);
    }
    return jobs;
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int count = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    count = CPU_COUNT(&allowed);
  } else {
    // More CPUs than a cpu_set_t holds: the machine is large enough for the most workers.
    count = static_cast<int>(std::thread::hardware_concurrency());
  }
  // Clamping keeps the result in range: for example, 96 allowed CPUs give 64 workers, and a
  // hardware_concurrency of 0 gives 1.
  return static_cast<unsigned>(std::clamp(count, 1, static_cast<int>(kMaxGzipWorkers)));
}

std::chrono::sys_seconds archiveModTime() {
  const std::chrono::sys_seconds epoch{};
  const char* raw = std::getenv("SOURCE_DATE_EPOCH");
  if (raw == nullptr) return epoch;
  const std::string_view text = utils::trimSpace(raw);
  // One optional sign, then digits only. from_chars takes a "-" but no "+", so a "+" is skipped.
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return epoch;
  // For "-5" the check looks at "5", then parsing goes back to "-5" so that from_chars keeps the
  // sign. A lone sign or "- 5" falls back to the epoch.
  if (text.starts_with('-')) digits = text;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Overflow or trailing characters also give the epoch instead of an error.
  if (ec != std::errc() || end != digits.data() + digits.size()) return epoch;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

Result<PackOptions> PackOptionsFromEnvironment() {
  ASSIGN_OR_RETURN(const unsigned workers, CompressionWorkers());
  return PackOptions{.workers = workers, .archiveTime = archiveModTime()};
}

}  // namespace kolv::tarutils
