// add-to-repo: takes in one untrusted package file. It is unpacked under strict limits into a private
// scratch directory, checked, packed again into <repo>/packages and indexed together with its
// run-time dependencies. The repository lock is held from the first change of the index (an upgrade
// of its tables) to the commit, and the signature of the old index goes before the new rows become
// visible.
#include <unistd.h>

#include <tuple>

#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/database/repo.hpp"
#include "common/global/interrupt.hpp"
#include "common/package/identity.hpp"
#include "common/package/manifest.hpp"
#include "common/tarUtils/packOptions.hpp"
#include "common/utils/fd.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "repo/cmd/root.hpp"
#include "repo/utils/digest.hpp"
#include "repo/utils/indexFile.hpp"
#include "repo/utils/layout.hpp"
#include "repo/utils/pkgCopy.hpp"
#include "repo/utils/pkgOpen.hpp"
#include "repo/utils/sign.hpp"

namespace kolv::repo::cmd {

namespace {

// Inserts the package row and its dependency rows, removes the stale signature and commits, all in
// one transaction: on any failure the index is left as it was.
Status indexPackage(database::Repo& index, const kolv::package::PackageIdentity& id, const utils::FileDigest& digest,
                    const config::Store& manifest, const std::string& repoPath, const logger::Logger& log) {
  ASSIGN_OR_RETURN(database::Transaction transaction, database::Transaction::Begin(index));

  log.Info("Adding package to repository");
  database::RepoModelPkgs package;
  package.Name = id.name;
  package.Version = id.version;
  package.Subversion = id.subversion;
  package.Arch = id.arch;
  package.Sha256 = digest.sha256;
  package.Size = digest.size;
  TRY(index.Create(package));

  log.Info("Adding package dependencies to repository");
  for (const auto& [name, constraint] : manifest.GetTable("dependencies")) {
    // build-time dependencies are not the repository's business
    if (name == kolv::package::kBuildDependencies) continue;
    database::RepoModelDependencies dependency;
    dependency.PkgId = package.ID;
    dependency.Name = name;
    const std::string* text = constraint.get<std::string>();
    dependency.VersionConstraint = text != nullptr ? *text : std::string();
    TRY(index.Create(dependency));
  }

  // The last moment a termination signal undoes the add, before the signature goes; a signal after
  // it lets the add finish.
  TRY(global::CheckInterrupted());
  // Until the commit, clients still see the old index; once it lands no signature may claim it.
  TRY(utils::InvalidateRepoSignature(repoPath));
  return transaction.Commit();
}

int addToRepo(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "addToRepo");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  const std::string repoPath = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  const std::string packagePath = kolv::utils::ResolvePath(cwd, invocation.args().at(1));
  // Read before the repository is opened: a refused value must leave it untouched.
  ASSIGN_OR_EXIT(log, const tarutils::PackOptions packOptions, tarutils::PackOptionsFromEnvironment());

  log.Info("Opening repository");
  ASSIGN_OR_EXIT(log, const utils::OpenIndex opened, utils::OpenIndexFile(repoPath, utils::IndexMode::Create));
  database::Repo* const index = opened.connection.get();
  ASSIGN_OR_EXIT(log, const kolv::utils::Fd lock, utils::LockAndUpgradeIndex(*index, repoPath));

  log.Info("Opening package");
  auto package = utils::PkgOpen(packagePath);
  TRY_OR_EXIT(log, package);
  const config::Store& manifest = *package->manifest;

  log.Info("Checking if package is already in repository");
  // Read once and used from here on. PkgCopy checks it, after this lookup as always: a package already
  // in the repository is reported as such even when its manifest would now be refused.
  const kolv::package::PackageIdentity id = kolv::package::ReadIdentity(manifest);
  database::RepoModelPkgs existing;
  if (auto found = index->First(existing, "name = ? AND version = ? AND subversion = ? AND arch = ?",
                                {id.name, id.version, id.subversion, id.arch});
      found) {
    log.Error("Package already in repository");
    return 0;  // adding what is already there changes nothing
  } else if (!found.error().isRecordNotFound()) {
    return cli::reportFailure(log, found.error());
  }

  log.Info("Copying package to repository");
  ASSIGN_OR_EXIT(log, const utils::StoredPackage stored,
                 utils::PkgCopy(package->dir.path(), id, manifest, repoPath, *index, packOptions));

  if (auto indexed = indexPackage(*index, id, stored.digest, manifest, repoPath, log); !indexed) {
    std::ignore = ::unlink(stored.path.c_str());  // not indexed: the file must not linger in packages/
    return cli::reportFailure(log, indexed.error());
  }
  log.Info("Successfully added package to repository");
  log.Warning("repository index changed: re-run sign-repo before publishing");

  log.Info("Cleaning up");
  TRY_OR_EXIT(log, package->dir.Remove());
  return 0;
}

}  // namespace

void registerAddToRepo(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "add-to-repo [repo] [package]",
      .short_ = "Add a package to a repository",
      .long_ = "Add a package to a repository",
      .args = 2,
      .handler = cli::exitingHandler(addToRepo, cli::OnSignal::Unwind),
  });
}

}  // namespace kolv::repo::cmd
