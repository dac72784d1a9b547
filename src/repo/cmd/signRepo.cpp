// sign-repo: signs a repository's index with a private key, writing repo.db.sig beside it.
#include <chrono>

#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/signing/keys.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::cmd {

namespace {

int signRepo(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "signRepo");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  const std::string repoPath = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  const std::string keyPath = kolv::utils::ResolvePath(cwd, invocation.args().at(1));

  ASSIGN_OR_EXIT(log, const std::string nameFlag, invocation.GetString("name"));
  // Checked before anything is read.
  ASSIGN_OR_EXIT(log, const std::string name, utils::RepositoryName(nameFlag, repoPath));

  // The key is read before the repository is looked at, so a bad key is reported first.
  ASSIGN_OR_EXIT(log, const signing::PrivateKey& key, utils::LoadSigningKey(keyPath));  // bound in place, not copied
  TRY_OR_EXIT(log, utils::SignRepo(repoPath, name, key, std::chrono::system_clock::now()));

  const std::string indexPath = utils::IndexPath(repoPath);
  fmt::print("Signed {} as repository {} with key {}\n", indexPath, kolv::utils::quote(name), key.ID);
  return 0;
}

}  // namespace

void registerSignRepo(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "sign-repo [repo] [key]",
      .short_ = "Signs a repository index",
      .long_ = "Signs a repository's index with a private key.\n\n"
               "Writes repo.db.sig alongside repo.db. Clients verify that signature against a\n"
               "trusted public key before reading the index, and the index carries a digest for\n"
               "every package, so one signature covers the whole repository.\n\n"
               "Re-sign after every add-to-repo: changing the index invalidates its signature.",
      .args = 2,
      .handler = cli::exitingHandler(signRepo, cli::OnSignal::Unwind),
  });
  command.AddStringFlag("name", "", "Repository name the signature is bound to (defaults to the directory name)");
}

}  // namespace kolv::repo::cmd
