// generate-key: writes a new Ed25519 key pair, <path> (private, 0600) and <path>.pub.
#include <cstdio>

#include <fmt/core.h>

#include "common/cli/handler.hpp"
#include "common/signing/keys.hpp"
#include "common/utils/fs.hpp"
#include "common/utils/path.hpp"
#include "repo/cmd/root.hpp"

namespace kolv::repo::cmd {

namespace {

int generateKey(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "repo", "generateKey");
  // If startHandler fails, its error becomes the exit status before any file is written.
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  const std::string& cwd = start->cwd;
  // A relative path is taken against the working directory that startHandler reported.
  const std::string path = kolv::utils::ResolvePath(cwd, invocation.args().at(0));
  // The public key path is always the private one plus ".pub", so "key" gives "key.pub".
  const std::string publicPath = path + ".pub";

  ASSIGN_OR_EXIT(log, const signing::PrivateKey& key, signing::GenerateKey());  // bound in place, not copied
  // The private key is written before the public one, so a failure here leaves no public key
  // behind.
  TRY_OR_EXIT(log, signing::WritePrivateKey(path, key));
  // A failure here exits without removing the private key file written just above.
  TRY_OR_EXIT(log, signing::WritePublicKey(publicPath, key.Public()));

  // The same key.ID names the file clients need under /etc/kolv/keys in the instruction printed
  // below.
  fmt::print("Key id:      {}\n", key.ID);
  fmt::print("Private key: {} (keep this secret)\n", path);
  fmt::print("Public key:  {}\n", publicPath);
  fmt::print("\n");
  fmt::print("Install the public key on client machines as:\n  /etc/kolv/keys/{}.pub\n", key.ID);
  return 0;
}

}  // namespace

void registerGenerateKey(cli::Command& root) {
  root.AddCommand(cli::CommandSpec{
      .use = "generate-key [path]",
      .short_ = "Generates a repository signing key",
      .long_ = "Generates an ed25519 keypair for signing repositories.\n\n"
               "Two files are written: <path> holds the private key (mode 0600) and\n"
               "<path>.pub holds the public key. Distribute the public key to the machines\n"
               "that will install from the repository, by placing it in their\n"
               "/etc/kolv/keys directory. Keep the private key off those machines.\n\n"
               "The private key is stored unencrypted, so its file permissions are the only\n"
               "thing protecting it.",
      .args = 1,
      .handler = cli::exitingHandler(generateKey, cli::OnSignal::Unwind),
  });
}

}  // namespace kolv::repo::cmd
