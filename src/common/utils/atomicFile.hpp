// Replacing a file that other programs read (public keys, signatures) so that a reader sees either the
// old contents or the new ones, never a mix, and a failure leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::utils {

// Writes `data` to a temporary file beside `path`, flushes it to stable storage and renames it over
// `path`. A regular file already at `path` keeps its permission bits; otherwise the file gets
// `newFileMode` less the process's umask. A symbolic link at `path` is replaced, not followed. On any
// failure the temporary file is removed and `path` is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode);

}  // namespace kolv::utils
