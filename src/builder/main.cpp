// kolv-builder: builds package files from package directories. Started by bwrap with the stage
// runner's word first, it is instead the runner of one sandboxed stage.
#include <unistd.h>

#include <string_view>

#include "builder/cmd/root.hpp"
#include "builder/utils/stageRunner.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == kolv::builder::utils::kStageRunnerWord) {
    return kolv::builder::utils::RunStageRunner(argc, argv, environ);
  }
  return kolv::builder::cmd::Execute(argc, argv);
}
