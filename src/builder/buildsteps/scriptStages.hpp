// The four script stages of a build: download, prepare, build and install. Each runs the script its
// recipe key names, if the key is there, in the workspace with the stage environment.
#pragma once

#include "builder/buildsteps/buildContext.hpp"
#include "common/global/error.hpp"

namespace kolv::builder::buildsteps {

// Each runs the script under its recipe key (source.script, prepare.script, build.script,
// install.script), taken relative to the package directory even when it begins with "/". A missing
// key is success without running anything; an empty text names the package directory itself, which
// cannot run. Failures are the process's ("exit status 3", "signal: killed",
// "fork/exec <path>: <reason>", "chdir <dir>: <reason>"). They run in the context's sandbox when it
// has one, download alone with the network.
Status Stage1Download(const BuildContext& context);
Status Stage2Prepare(const BuildContext& context);
Status Stage3Build(const BuildContext& context);
Status Stage4Install(const BuildContext& context);

}  // namespace kolv::builder::buildsteps
