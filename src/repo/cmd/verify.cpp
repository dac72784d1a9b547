// verify: checks a repository as a client would before trusting it, reading only, and reports every
// fault it finds, one line each on standard output.
#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/database/sqlLog.hpp"
#include "common/signing/keys.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/sign.hpp"
#include "repo/utils/verify.hpp"

namespace kolv::repo::cmd {

namespace {

// Exits 0 only when VerifyRepo finds no problem and 1 when it lists any; a failure before or
// during the check ends the run through the exiting macros or reportFailure instead.
int verify(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "verify");
  // The error here is already an exit status, so it is returned as it is.
  if (!start) return start.error();
  // Standard output is the list of problems: the index's own reports go to standard error.
  database::SendReportsToStandardError();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  const std::string repoPath = kolv::utils::ResolvePath(cwd, invocation.args().at(0));

  ASSIGN_OR_EXIT(log, const std::string keyFlag, invocation.GetString("key"));
  // The flag defaults to an empty string, so leaving --key out fails here, before any file is
  // opened.
  if (keyFlag.empty()) return cli::reportFailure(log, Error("--key is required: the public key file to verify with"));
  const std::string keyPath = kolv::utils::ResolvePath(cwd, keyFlag);
  ASSIGN_OR_EXIT(log, const std::string nameFlag, invocation.GetString("name"));
  // The same rule as sign-repo's: no signature can name a repository otherwise.
  ASSIGN_OR_EXIT(log, const std::string name, utils::RepositoryName(nameFlag, repoPath));

  // The key is loaded before the repository is touched, so a bad key file is reported with
  // "loading public key" and nothing else is read.
  auto key = signing::LoadPublicKey(keyPath);
  if (!key) return cli::reportFailure(log, key.error().wrap("loading public key"));

  log.Info(fmt::format("Verifying repository at {}", repoPath));
  // An error from VerifyRepo ends the run; the faults it finds in a repository it could read come
  // back in report.problems instead.
  ASSIGN_OR_EXIT(log, const utils::VerifyReport report, utils::VerifyRepo(repoPath, name, *key));
  // Every problem is printed before the count is logged, so standard output holds the full list
  // even when the status is 1.
  for (const std::string& problem : report.problems) fmt::print("{}\n", problem);
  if (!report.problems.empty()) {
    // For example, three faults give "3 problem(s) found in <repo>" and exit status 1.
    log.Error(fmt::format("{} problem(s) found in {}", report.problems.size(), repoPath));
    return 1;
  }
  // Reached only with an empty problem list; report.packages is the count VerifyRepo gives.
  fmt::print("Verified {}: {} package(s), signed by key {} as repository {}\n", repoPath, report.packages, key->ID,
             kolv::utils::quote(name));
  return 0;
}

}  // namespace

// The single positional argument is the repository path, read as args().at(0) by the handler.
void registerVerify(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "verify [repo]",
      .short_ = "Verify a repository against its signature",
      .long_ = "Checks a repository the way a client would before trusting it.\n\n"
               "The signature repo.db.sig must be well-formed, name the repository, come from\n"
               "the given public key and match repo.db as it is now. Every package file the\n"
               "index names must be in packages/ as a regular file with the recorded size and\n"
               "SHA-256, and packages/ must hold nothing else.\n\n"
               "Each problem is printed on its own line and the exit status is 1; a sound\n"
               "repository gets one line starting with \"Verified\". Only reads: a read-only\n"
               "mirror can be checked.",
      .args = 1,
      .handler = cli::exitingHandler(verify, cli::OnSignal::Unwind),
  });
  // An empty default stands for no key, which the handler refuses, so the flag is required in
  // practice.
  command.AddStringFlag("key", "", "Public key file the signature must verify with (as written by generate-key)");
  command.AddStringFlag("name", "", "Repository name the signature must be bound to (defaults to the directory name)");
}

}  // namespace kolv::repo::cmd
