// The workspace inside a package directory: `work` is where the stage scripts run and `work/install`
// what the install script fills; `wrap` becomes the package archive, with the copied tree in
// `wrap/install`. Beside them, outside the workspace (read-only to sandboxed stages), lies the mark
// of a run that changes the workspace.
#pragma once

#include <string>
#include <string_view>

namespace kolv::builder::utils {

// Returns <pkgPath>/work, cleaned.
std::string DirWork(std::string_view pkgPath);
// Returns <pkgPath>/work/install, cleaned.
std::string DirWorkInstall(std::string_view pkgPath);
// Returns <pkgPath>/wrap, cleaned.
std::string DirWrap(std::string_view pkgPath);
// Returns <pkgPath>/wrap/install, cleaned.
std::string DirWrapInstall(std::string_view pkgPath);
// Returns <pkgPath>/.kolv-workspace-unfinished, cleaned: the mark of a run that changes the workspace.
std::string FileWorkspaceMark(std::string_view pkgPath);

}  // namespace kolv::builder::utils
