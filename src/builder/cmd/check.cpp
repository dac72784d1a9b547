// check: reports the mistakes in a package directory's recipe, or in a built package file, before
// they ship. The findings are standard output, as lines or one JSON document; the exit status says
// whether any of them is an error.
#include <cstdio>
#include <tuple>

#include <fmt/core.h>

#include "builder/cmd/root.hpp"
#include "builder/utils/findings.hpp"
#include "builder/utils/packageCheck.hpp"
#include "builder/utils/recipeCheck.hpp"
#include "common/cli/handler.hpp"
#include "common/utils/path.hpp"
#include "common/utils/quote.hpp"

namespace kolv::builder::cmd {

namespace {

// Exactly one source is checked: the recipe of a directory given as the sole arg, or the package
// file named by --package. CheckRecipe yields its findings directly, while CheckPackageFile can
// fail, and then ASSIGN_OR_EXIT leaves before anything is printed. The status is 1 only when a
// finding counts as an error, so warnings alone still give 0.
int check(const cli::Invocation& invocation) {
  auto start = cli::startHandler(invocation, "builder", "check");
  if (!start) return start.error();
  const logger::Logger& log = start->log;
  ASSIGN_OR_EXIT(log, const std::string packageFlag, invocation.GetString("package"));
  ASSIGN_OR_EXIT(log, const bool json, invocation.GetBool("json"));
  const std::vector<std::string>& args = invocation.args();
  // The spec accepts any arg count, so the limit lives here: two args report "accepts at most 1
  // arg(s), received 2".
  if (args.size() > 1) {
    return cli::reportFailure(log, Error(fmt::format("accepts at most 1 arg(s), received {}", args.size())));
  }
  // Equality catches both bad cases: no arg and no flag (true == true), or a directory together
  // with --package (false == false).
  if (packageFlag.empty() == args.empty()) {
    return cli::reportFailure(log, Error("give either a package directory or --package FILE"));
  }

  std::string path;
  std::vector<utils::Finding> findings;
  std::string_view what;
  if (packageFlag.empty()) {
    path = kolv::utils::ResolvePath(start->cwd, args.front());
    log.VerboseInfo(fmt::format("Package directory: {}", kolv::utils::escape(path)));
    findings = utils::CheckRecipe(path);
    what = "recipe";
  } else {
    path = kolv::utils::ResolvePath(start->cwd, packageFlag);
    ASSIGN_OR_EXIT(log, findings, utils::CheckPackageFile(path));
    what = "package";
  }

  // The findings are printed whole before the summary, and the flush puts them out before the
  // summary is logged.
  fmt::print("{}", json ? utils::FormatFindingJson(path, findings) : utils::FormatFindingLines(findings));
  std::ignore = std::fflush(stdout);
  const utils::FindingCounts counts = utils::CountFindings(findings);
  // For example, two warnings and no error give "recipe check found 0 error(s), 2 warning(s) in
  // <path>", logged as info with status 0.
  const std::string summary = fmt::format("{} check found {} error(s), {} warning(s) in {}", what, counts.errors,
                                          counts.warnings, kolv::utils::escape(path));
  if (counts.errors > 0) {
    log.Error(summary);
    return 1;
  }
  log.Info(summary);
  return 0;
}

}  // namespace

// Registers check with no fixed arg count, leaving the limit to check itself.
void registerCheck(cli::Command& root) {
  cli::Command& command = root.AddCommand(cli::CommandSpec{
      .use = "check [path]",
      .short_ = "Check a recipe or a package file for mistakes",
      .long_ = "Reads the recipe of the package directory [path] as build reads it and reports\n"
               "its mistakes, one line each: \"error: <file>: <key>: <what>; <what to do>\", or\n"
               "\"warning: ...\". Errors are what fails the build or makes a package a\n"
               "repository refuses: a missing or malformed name, version or subversion, a stage\n"
               "script that is missing, not executable or outside the package directory, a\n"
               "value of the wrong type. Warnings are keys the builder never reads (with the\n"
               "name probably meant), dependencies the package will leave out, and a recipe\n"
               "without an install stage.\n\n"
               "With --package FILE it inspects a built package file instead, as add-to-repo\n"
               "takes it in, and warns of setuid, setgid and world-writable entries.\n\n"
               "With --json the findings are printed as one JSON document. The exit status is\n"
               "1 when there is an error, 0 otherwise.",
      .args = cli::kAnyArgs,
      .handler = cli::exitingHandler(check, cli::OnSignal::Unwind),
  });
  // The empty default is what check takes as the flag being absent.
  command.AddStringFlag("package", "", "Check this package file instead of a package directory");
  command.AddBoolFlag("json", "", "Print one JSON document instead of lines");
}

}  // namespace kolv::builder::cmd
