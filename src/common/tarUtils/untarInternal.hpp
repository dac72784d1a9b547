// The extractor's name and path checks, declared for their tests; callers outside the extractor use
// untar.hpp.
#pragma once

#include <string>
#include <string_view>

#include "common/global/error.hpp"

namespace kolv::tarutils {

// Creates `destination` (0755 before the umask) and returns it absolute with every symbolic link
// resolved: the base that all containment checks compare against.
Result<std::string> resolveBase(const std::string& destination);

// Returns where the entry `name` lands below `base`, refusing empty, absolute and drive-letter names,
// a backslash, any ".." part, and a name that denotes the base itself.
Result<std::string> secureJoin(const std::string& base, std::string_view name);

// Succeeds when `path` is `base` or lies below it, judged on the text alone.
Status containedIn(const std::string& base, const std::string& path);

// Whether the first component of `name` starts with an ASCII letter and a colon, as "C:" does.
bool hasVolumePrefix(std::string_view name);

}  // namespace kolv::tarutils
