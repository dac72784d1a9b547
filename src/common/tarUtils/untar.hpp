// Guarded extraction of a gzip-compressed tar stream from an untrusted source into a destination
// directory: entry and byte limits, names and link targets that cannot leave the destination, links
// only when allowed, and no entry types beyond regular files, directories, hard and symbolic links.
#pragma once

#include <cstdint>
#include <string>

#include "common/global/error.hpp"
#include "common/tarUtils/tarReader.hpp"
#include "common/utils/reader.hpp"

namespace kolv::tarutils {

struct UntarOptions {
  // Entries of any type accepted, plus the directories made for names below them that no entry
  // names itself; 0 or less: no limit.
  std::int64_t MaxEntries = 0;
  std::int64_t MaxBytes = 0;     // regular-file content bytes written; 0 or less: no limit
  bool AllowLinks = false;       // create hard and symbolic links instead of refusing them
  bool PreserveSpecial = false;  // apply setuid, setgid and sticky bits instead of dropping them
};

inline constexpr UntarOptions DefaultUntarOptions{
    .MaxEntries = 100000, .MaxBytes = 4294967296, .AllowLinks = false, .PreserveSpecial = false};

// Refuses, with the extractor's message, what the extractor refuses of `entry` by its header alone:
// its name, a name ending in "/." on anything but a directory, a link when `allowLinks` is off, a hard
// link's target, a symbolic link's target as text, and the entry types it does not make.
Status CheckEntry(const TarEntry& entry, bool allowLinks);

// Extracts the gzip-compressed tar stream read from `source` into `destination`, creating it if
// missing. `source` is not closed. Directories are writable for the owner while the extraction runs
// and get their own modes at the end. At the end every symbolic link made must still resolve inside
// the destination through the links as they ended up. No path below the destination may exceed
// PATH_MAX. The first failure ends the extraction and whatever was created before it stays on disk,
// with every directory made still open to its owner. A failure about one entry has that entry's name
// as its subject; one about a symbolic link judged in the finished tree, the link's path below the
// destination.
Status UntarWithOptions(const std::string& destination, utils::Reader& source, UntarOptions options);

// Opens the file at `archivePath` and extracts it with UntarWithOptions.
Status UntarFileWithOptions(const std::string& destination, const std::string& archivePath, UntarOptions options);

}  // namespace kolv::tarutils
