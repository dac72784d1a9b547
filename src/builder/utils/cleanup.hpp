// Removal of the build workspace after a build. It has no result: the build's outcome is already
// settled, so a failure here is only logged.
#pragma once

#include <string>

namespace kolv::builder::utils {

// Removes DirWork and then DirWrap of `pkgPath` with everything below them; missing ones are fine.
// When `work` cannot be removed, `wrap` is left alone as well.
void Cleanup(const std::string& pkgPath);

}  // namespace kolv::builder::utils
