// list: prints the packages a repository's index holds, as text lines or as JSON, reading only.
#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/database/sqlLog.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/path.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/listing.hpp"
#include "repo/utils/lock.hpp"

namespace kolv::repo::cmd {

namespace {

int list(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "list");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string repoPath = kolv::utils::ResolvePath(start->cwd, invocation.args().at(0));
  ASSIGN_OR_EXIT(log, const bool json, invocation.GetBool("json"));

  // Standard output is the listing: the index's own reports go to standard error.
  database::SendReportsToStandardError();
  // A shared lock, so that a writer's transaction in progress is waited for, not taken for a crash.
  ASSIGN_OR_EXIT(log, const kolv::utils::Fd lock, utils::LockRepositoryShared(repoPath));
  ASSIGN_OR_EXIT(log, const utils::OpenIndex index, utils::OpenIndexFile(repoPath, utils::IndexMode::ReadOnly));
  ASSIGN_OR_EXIT(log, const std::vector<utils::IndexedPackage> packages,
                 utils::ReadPackages(*index.connection, repoPath));
  fmt::print("{}", json ? utils::FormatPackageJson(packages) : utils::FormatPackageLines(packages));
  return 0;
}

}  // namespace

void registerList(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "list [repo]",
      .short_ = "List the packages of a repository",
      .long_ = "Lists the packages a repository's index holds, sorted by file name.\n\n"
               "Each line holds, separated by tabs: the file name in packages/, the name,\n"
               "version, subversion and architecture, the size in bytes, the SHA-256 and the\n"
               "run-time dependencies (\"name (constraint)\" joined by \", \", or \"-\"). Control\n"
               "characters and backslashes in values are escaped, so a value never breaks a line.\n\n"
               "With --json the same is printed as one JSON array of objects.",
      .args = 1,
      .handler = cli::exitingHandler(list, cli::OnSignal::Unwind),
  });
  command.AddBoolFlag("json", "", "Print one JSON document instead of lines");
}

}  // namespace kolv::repo::cmd
