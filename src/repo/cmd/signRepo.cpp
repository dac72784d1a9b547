// sign-repo: signs a repository's index with a private key, writing repo.db.sig beside it.
#include <chrono>

#include <fmt/core.h>

#include "common/signing/keys.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "common/utils/validate.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/cmdPrepare.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::cmd {

namespace {

int signRepo(const cli::Invocation& invocation) {
  auto start = startHandler(invocation, "signRepo");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  const std::string repoPath = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  const std::string keyPath = kolv::utils::ResolvePath(cwd, invocation.args().at(1));

  auto name = invocation.GetString("name");
  if (!name) {
    log.Error(name.error().message());
    return 1;
  }
  if (name->empty()) *name = kolv::utils::baseName(repoPath);
  // The name goes into the signed text raw, so it is checked before anything is read.
  if (auto usable = kolv::utils::ValidateName(*name); !usable) {
    log.Error(fmt::format("repository name {} is not usable: {}", kolv::utils::quote(*name), usable.error().message()));
    return 1;
  }

  if (auto signedRepo = utils::SignRepo(repoPath, *name, keyPath, std::chrono::system_clock::now()); !signedRepo) {
    log.Error(signedRepo.error().message());
    return 1;
  }

  const std::string indexPath = utils::IndexPath(repoPath);
  if (auto key = signing::LoadPrivateKey(keyPath)) {
    fmt::print("Signed {} as repository {} with key {}\n", indexPath, kolv::utils::quote(*name), key->ID);
  } else {
    fmt::print("Signed {} as repository {}\n", indexPath, kolv::utils::quote(*name));
  }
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
      .handler = exitingHandler(signRepo),
  });
  command.AddStringFlag("name", "", "Repository name the signature is bound to (defaults to the directory name)");
}

}  // namespace kolv::repo::cmd
