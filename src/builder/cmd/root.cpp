/*
 * Builds kolv-builder's root command with its version, a persistent --verbose flag and the build,
 * check and clean subcommands, then runs it on the process arguments. The random source is
 * initialized before any command runs.
 */
#include "builder/cmd/root.hpp"

#include "common/global/version.hpp"
#include "common/utils/random.hpp"

namespace kolv::builder::cmd {

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "kolv-builder",
      .short_ = "A tool for kolv to build packages",
      .long_ = "A tool for kolv to build packages. It will build a package using\na KOLVBUILD.toml file.",
      .args = 0,
      .handler = nullptr,
  });
  root->SetVersion(std::string(global::Version()));
  root->SilenceUsage(true);
  // Persistent, so every subcommand accepts -v, which CmdPrepare reads as "verbose".
  root->AddBoolFlag("verbose", "v", "verbose output", /*persistent=*/true);

  registerBuild(*root);
  registerCheck(*root);
  registerClean(*root);
  return root;
}

int Execute(int argc, const char* const* argv) {
  kolv::utils::InitRandom();
  return NewRootCommand()->Execute(argc, argv);
}

}  // namespace kolv::builder::cmd
