// create-repo: makes <path>/packages and the index <path>/repo.db. Running it on an existing
// repository changes nothing in it.
#include <sys/stat.h>

#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/database/repo.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::cmd {

namespace {

int createRepo(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "createRepo");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  const std::string path = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  log.Info(fmt::format("Creating repository at {}", path));

  TRY_OR_EXIT(log, kolv::utils::mkdirAll(utils::PackagesPath(path), 0755));

  log.Info("Creating database");
  ASSIGN_OR_EXIT(log, const utils::OpenIndex index, utils::OpenIndexFile(path, utils::IndexMode::Create));
  // Creating or upgrading the tables changes the index, so it happens under the lock, and a
  // signature of the old index goes with it.
  ASSIGN_OR_EXIT(log, const kolv::utils::Fd lock, utils::LockAndUpgradeIndex(*index.connection, path));

  log.Info("Successfully created repository");
  return 0;
}

}  // namespace

void registerCreateRepo(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "create-repo [path]",
      .short_ = "Create a repository",
      .long_ = "Create a repository",
      .args = 1,
      .handler = cli::exitingHandler(createRepo, cli::OnSignal::Unwind),
  });
}

}  // namespace kolv::repo::cmd
