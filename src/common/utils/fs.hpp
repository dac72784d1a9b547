// Small file-system operations over the POSIX calls, with errors in the "<operation> <path>: <reason>"
// form. Used wherever std::filesystem would hide the failing path or throw.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/global/error.hpp"
#include "common/utils/fd.hpp"

namespace kolv::utils {

// Creates `path` and every missing parent with `mode` (before the umask). An existing directory is
// fine; anything else in the way fails with "mkdir <path>: Not a directory" or the like.
Status mkdirAll(const std::string& path, mode_t mode);

// Removes `path` and everything below it without following links. A missing path is not an error.
Status removeAll(const std::string& path);

// Like removeAll, but first gives the owner full access to every directory in the way, for trees the
// process made itself from untrusted input (an unpacked package may hold read-only directories).
Status removeAllForce(const std::string& path);

// Opens a file, retrying on EINTR; the error reads "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying short writes and EINTR. `path` names the file in the error. Once a
// termination signal has arrived it stops with an Interrupted error instead.
Status writeAll(int fd, std::string_view data, std::string_view path);

// Reads up to `size` bytes, retrying EINTR; 0 means end of file. Stops like writeAll on a termination signal.
Result<std::size_t> readSome(int fd, char* buffer, std::size_t size, std::string_view path);

// Reads a whole (small) file such as a key or a configuration file.
Result<std::string> readFile(const std::string& path);

// The current working directory.
Result<std::string> currentDir();

}  // namespace kolv::utils
