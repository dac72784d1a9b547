/*
 * Builds the kolv-repo command tree: a root with no handler of its own, two flags, and each
 * subcommand registered from its own file. Execute seeds the random generator before it builds and
 * runs the tree, so every random name is drawn after seeding.
 */
#include "repo/cmd/root.hpp"

#include "common/utils/random.hpp"

namespace kolv::repo::cmd {

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "kolv-repo",
      .short_ = "A kolv tool to manage your repositories",
      .long_ = "A kolv tool to manage your repositories\nIt allows you to create repositories and manage them easily.",
      .args = 0,
      .handler = nullptr,
  });
  root->AddBoolFlag("toggle", "t", "Help message for toggle", /*persistent=*/false);
  root->AddBoolFlag("verbose", "v", "Verbose mode", /*persistent=*/true);

  registerAddToRepo(*root);
  registerCreateRepo(*root);
  registerGenerateKey(*root);
  registerList(*root);
  registerRemoveFromRepo(*root);
  registerSignRepo(*root);
  registerVerify(*root);
  return root;
}

int Execute(int argc, const char* const* argv) {
  kolv::utils::InitRandom();
  return NewRootCommand()->Execute(argc, argv);
}

}  // namespace kolv::repo::cmd
