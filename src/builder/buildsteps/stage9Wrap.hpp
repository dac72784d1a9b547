// The last stage of a build: the install tree, its manifest and the package file.
#pragma once

#include "builder/buildsteps/buildContext.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::buildsteps {

// Copies work/install to wrap/install, writes wrap/KOLVPACKAGE.toml and packs wrap into the output
// directory as <name>-<version>-<subversion>.<arch>.kolv.tar.gz with the context's pack options.
Status Stage9Wrap(const BuildContext& context);

}  // namespace kolv::builder::buildsteps
