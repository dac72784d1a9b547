// The recursive copier that moves the install tree into the wrap directory. It copies what a
// package can carry (directories, regular files, symbolic links, named pipes) with their permission
// bits, never follows a link on either side, and merges into what is already at the destination.
#pragma once

#include <string>

#include "common/global/error.hpp"

namespace kolv::builder::utils {

// Copies `src` to `dst`, depth first with the entries of each directory in name order, and returns
// the first failure (what was copied before it stays). Directories are created (0755) or merged
// into and get the source's permission bits, setuid, setgid and sticky included, after their
// contents; regular files are created or truncated and get the source's permission bits, but no
// times or owners; symbolic links are recreated with the same target text and fail with "File
// exists" when anything is at the destination; named pipes are recreated; devices and sockets are
// skipped, as are entries that vanish between listing and copying. A symbolic link at a
// destination name is never followed: the copy fails. The parent of `dst` is created if missing.
// With FileContent::Link, a regular file becomes a hard link to the source's inode instead, where the
// file system allows one (and a copy where not), and a regular file already at its name is replaced
// rather than truncated. For a tree that is packed and thrown away, this saves writing every byte.
enum class FileContent { Copy, Link };

Status CopyTree(const std::string& src, const std::string& dst, FileContent content = FileContent::Copy);

}  // namespace kolv::builder::utils
