// The four script stages of a build: download, prepare, build and install. Each runs the script its
// recipe key names, if the key is there, in the workspace with the stage environment.
#pragma once

#include "common/global/error.hpp"

namespace kolv::builder::buildsteps {

// Each runs the script under its recipe key (source.script, prepare.script, build.script,
// install.script), taken relative to the package directory even when it begins with "/". A missing
// key is success without running anything; an empty text names the package directory itself, which
// cannot run. Failures are the process's ("exit status 3", "signal: killed",
// "fork/exec <path>: <reason>", "chdir <dir>: <reason>"). They read the settings of SetSettings
// and run in its sandbox when SetSandbox gave one, download alone with the network.
Status Stage1Download();
Status Stage2Prepare();
Status Stage3Build();
Status Stage4Install();

}  // namespace kolv::builder::buildsteps
