// remove-from-repo: takes package files out of a repository. Every name is resolved before anything
// changes; the files are set aside under names of ours, the rows, their dependency rows and the
// signature go in one transaction under the repository lock, and the files only after it has
// committed. A run killed at any point is ended or undone by the next writer.
#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/removePackages.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::cmd {

namespace {

int removeFromRepo(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "removeFromRepo");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::vector<std::string>& args = invocation.args();
  const std::string repoPath = kolv::utils::ResolvePath(start->cwd, args.at(0));
  const std::vector<std::string> files(args.begin() + 1, args.end());

  log.Info("Opening repository");
  ASSIGN_OR_EXIT(log, const utils::OpenIndex index, utils::OpenIndexFile(repoPath, utils::IndexMode::ReadWrite));
  ASSIGN_OR_EXIT(log, const kolv::utils::Fd lock, utils::LockAndUpgradeIndex(*index.connection, repoPath));

  log.Info("Finding packages in repository");
  ASSIGN_OR_EXIT(log, std::vector<utils::PackageFileRows> packages,
                 utils::ResolvePackageFiles(*index.connection, repoPath, files));

  log.Info("Removing packages from repository index");
  // The files are set aside first, so that a run killed at any point leaves what the next writer
  // can finish or undo.
  TRY_OR_EXIT(log, utils::SetAsideForRemoval(repoPath, packages));
  if (auto removed = utils::RemoveFromIndex(*index.connection, repoPath, packages); !removed) {
    utils::PutBack(repoPath, packages);
    return cli::reportFailure(log, removed.error());
  }
  log.Warning("repository index changed: re-run sign-repo before publishing");

  log.Info("Removing package files");
  int status = 0;
  for (const utils::PackageFileRows& p : packages) {
    auto removed = utils::RemovePackageFile(repoPath, p);
    if (!removed) {
      // The rows are gone already: the others still go, and the leftover file is reported.
      status = cli::reportFailure(log, removed.error());
      continue;
    }
    if (!*removed) log.Warning(fmt::format("{} was already missing", utils::PackageFilePath(repoPath, p.file)));
    // Escaped as list shows it, so that an odd name cannot break the line.
    fmt::print("Removed {} from {}\n", kolv::utils::escape(p.file), repoPath);
  }
  return status;
}

}  // namespace

void registerRemoveFromRepo(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "remove-from-repo [repo] [file]...",
      .short_ = "Remove packages from a repository",
      .long_ = "Removes package files and their index rows from a repository.\n\n"
               "Name each package by its file name as list prints it. Every name is looked up\n"
               "first: if one is not in the repository, nothing is changed. The index rows and\n"
               "the signature go together, then the files in packages/.\n\n"
               "Re-sign afterwards: changing the index invalidates its signature.",
      .args = cli::kAnyArgs,
      .handler = cli::exitingHandler(removeFromRepo, cli::OnSignal::Unwind),
      .minArgs = 2,
  });
}

}  // namespace kolv::repo::cmd
