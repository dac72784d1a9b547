// kolv-builder check and build --check as a packager runs them: one recipe per mistake, each judged
// by the file and key its findings name and by the exit status; the JSON form read back with a JSON
// parser of its own; package files built by hand from raw tar blocks; and a build that the check
// stops before its first stage.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/oracles.hpp"
#include "support/rawtar.hpp"
#include "support/sandbox.hpp"
#include "support/spawn.hpp"
#include "support/tempdir.hpp"
#include "support/unprivileged.hpp"

namespace kolv::testing {
namespace {

namespace rt = rawtar;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The log line expected first in the log-line comparisons below; no test here writes a
// configuration file.
const std::string kNoConfig = "[common] [config.GetConfigManager] INFO: Config file not found";

// A recipe that passes: the identity and an install script.
const std::string kGoodRecipe =
    "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n";

// mode defaults to 0755. A case passes 0644 to get a script that exists but is not executable.
struct Script {
  std::string name, body;
  unsigned mode = 0755;
};

// Writes a package directory `dir` with `recipe` and `scripts`, each body under a "#!/bin/sh" line.
void writePackage(const std::string& dir, const std::string& recipe, const std::vector<Script>& scripts) {
  writeFile(dir + "/KOLVBUILD.toml", recipe);
  for (const Script& s : scripts) writeFile(dir + "/" + s.name, "#!/bin/sh\n" + s.body + "\n", s.mode);
}

// Each finding of a parsed --json document as "<severity> <file> <key>".
std::vector<std::string> findingNames(const nlohmann::json& document) {
  // An empty key still leaves the trailing space. A recipe that cannot be read becomes "error
  // KOLVBUILD.toml ", which is how the cases spell such findings.
  std::vector<std::string> names;
  for (const auto& f : document.at("findings")) {
    names.push_back(f.at("severity").get<std::string>() + " " + f.at("file").get<std::string>() + " " +
                    f.at("key").get<std::string>());
  }
  return names;
}

// Runs check with --json, checks that the document and the text form agree with each other, line for
// line and field for field, and with the exit status, and returns the document.
nlohmann::json checkJson(const Sandbox& box, std::vector<std::string> args, int wantExit) {
  // The text form runs first. args is taken by value, so appending --json does not touch the
  // caller's vector.
  const auto text = box.builder(args);
  args.push_back("--json");
  const auto r = box.builder(args);
  EXPECT_EQ(r.exitCode, wantExit) << r.err;
  EXPECT_EQ(text.exitCode, wantExit) << text.err;
  // With exceptions off, stdout that is not JSON yields a discarded value. That fails the next
  // expectation, and the empty document is returned, which callers test for and skip.
  const nlohmann::json document = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(document.is_discarded()) << r.out;
  if (document.is_discarded()) return document;
  // errors counts findings whose severity is exactly "error". Any other severity counts as a
  // warning in the check two lines below.
  std::size_t errors = 0;
  std::vector<std::string> fromJson;
  for (const auto& f : document.at("findings")) {
    const std::string severity = f.at("severity").get<std::string>();
    errors += severity == "error" ? 1 : 0;
    const std::string key = f.at("key").get<std::string>();
    const std::string hint = f.at("hint").get<std::string>();
    // Rebuilds each text line as "severity: file: key: message; hint", leaving out the key part or
    // the hint part when it is empty. For example, error, install.sh, install.script, "is not
    // executable" and "make it executable: chmod +x install.sh" give the line expected in
    // TextFormNamesTheFixAndTheLogSumsUp.
    fromJson.push_back(severity + ": " + f.at("file").get<std::string>() + ": " + (key.empty() ? "" : key + ": ") +
                       f.at("message").get<std::string>() + (hint.empty() ? "" : "; " + hint));
  }
  EXPECT_EQ(document.at("errors").get<std::size_t>(), errors);
  EXPECT_EQ(document.at("warnings").get<std::size_t>(), document.at("findings").size() - errors);
  // Exit status 1 must go with at least one error, and 0 with none; warnings alone never fail the
  // check.
  EXPECT_EQ(wantExit == 1, errors > 0);
  // The text form holds the same findings in the same order, one line each, and names no directory
  // of its own run.
  EXPECT_THAT(lines(text.out), ElementsAreArray(fromJson));
  return document;
}

TEST(Check, RecipeMistakes) {
  Sandbox box;
  const std::vector<Script> install = {{"install.sh", "true"}};
  const std::string toml = "KOLVBUILD.toml";
  // 300,000 copies of "a " make 600,000 bytes: a recipe under the 1 MiB read limit whose manifest
  // would exceed it.
  std::string manyAuthors;
  for (int i = 0; i < 300000; ++i) manyAuthors += "a ";
  struct Case {
    std::string name;
    std::function<void()> setup;
    int exit;
    std::vector<std::string> findings;
    // An empty text means only the finding names are compared for that case.
    std::vector<std::string> text = {};  // the text form in full, where it matters
  } cases[] = {
      {"the bundled example",
       [&] { ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' p").exitCode, 0); },
       0,
       {}},
      {"a good recipe", [&] { writePackage(box / "p", kGoodRecipe, install); }, 0, {}},
      {"no recipe", [&] { ASSERT_EQ(::mkdir((box / "p").c_str(), 0755), 0); }, 1, {"error " + toml + " "}},
      {"a recipe that is no TOML", [&] { writePackage(box / "p", "[package\n", install); }, 1, {"error " + toml + " "}},
      {"a recipe that is a named pipe",
       [&] {
         writePackage(box / "p", kGoodRecipe, install);
         // The recipe is replaced by a named pipe. The check must report it without opening it for
         // reading and blocking.
         ASSERT_EQ(shell(box.root(), "rm p/KOLVBUILD.toml && mkfifo p/KOLVBUILD.toml").exitCode, 0);
       },
       1,
       {"error " + toml + " "},
       {"error: KOLVBUILD.toml: " + (box / "p/KOLVBUILD.toml") +
        ": not a regular file (named pipe); make it a regular file: the recipe is read from nothing else"}},
      {"a recipe under another name",
       [&] {
         writePackage(box / "p", kGoodRecipe, install);
         // With only KOLVBUILD.json present, the expected result is a warning naming that file and
         // exit status 0.
         ASSERT_EQ(::rename((box / "p/KOLVBUILD.toml").c_str(), (box / "p/KOLVBUILD.json").c_str()), 0);
       },
       0,
       {"warning KOLVBUILD.json "}},
      {"no name",
       [&] {
         writePackage(box / "p", "[package]\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.name"}},
      {"an empty version",
       [&] {
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = ''\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.version"}},
      {"a subversion with a slash",
       [&] {
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = '1'\nsubversion = '1/2'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.subversion"}},
      {"a name with NUL",
       [&] {
         writePackage(
             box / "p",
             "[package]\nname = \"a\\u0000b\"\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
             install);
       },
       1,
       {"error " + toml + " package.name"}},
      {"a name with a line feed",
       [&] {
         writePackage(
             box / "p",
             "[package]\nname = \"a\\nb\"\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
             install);
       },
       1,
       {"error " + toml + " package.name"},
       {"error: KOLVBUILD.toml: package.name: \"a\\nb\" holds white space; remove it: the package file name is made "
        "of this value"}},
      {"a version with an escape character",
       [&] {
         writePackage(
             box / "p",
             "[package]\nname = 'p'\nversion = \"1\\u001b\"\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
             install);
       },
       1,
       {"error " + toml + " package.version"},
       {"error: KOLVBUILD.toml: package.version: \"1\\x1b\" holds a control character; remove it: the package file "
        "name is made of this value, and a repository refuses it"}},
      {"a name with white space",
       [&] {
         writePackage(box / "p",
                      "[package]\nname = 'my pkg'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.name"}},
      {"a name that is a table",
       [&] {
         writePackage(box / "p",
                      "[package]\nversion = '1'\nsubversion = '1'\n[package.name]\nx = 'p'\n[install]\n"
                      "script = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.name"}},
      {"a version that is a number",
       [&] {
         // A numeric version is only a warning, and the check exits 0;
         // TextFormNamesTheFixAndTheLogSumsUp shows the text it is taken as.
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = 1.10\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       0,
       {"warning " + toml + " package.version"}},
      {"authors as a table",
       [&] { writePackage(box / "p", kGoodRecipe + "[package.authors]\nann = 'x'\n", install); },
       1,
       {"error " + toml + " package.authors"}},
      {"a missing script", [&] { writePackage(box / "p", kGoodRecipe, {}); }, 1, {"error install.sh install.script"}},
      {"a script that is not executable",
       [&] {
         // The script's mode 0644 leaves it readable but not executable.
         writePackage(box / "p", kGoodRecipe, {{"install.sh", "true", 0644}});
       },
       1,
       {"error install.sh install.script"}},
      {"a script that is a directory",
       [&] { ASSERT_EQ(shell(box.root(), "mkdir -p p/install.sh && cp p.toml p/KOLVBUILD.toml").exitCode, 0); },
       1,
       {"error install.sh install.script"}},
      {"a script without a #! line",
       [&] {
         writePackage(box / "p", kGoodRecipe, {});
         writeFile(box / "p/install.sh", "true\n", 0755);
       },
       1,
       {"error install.sh install.script"}},
      {"a script out of the directory through ..",
       [&] {
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[install]\nscript = '../install.sh'\n",
                      {});
         // The script outside p exists and is executable, so only its location is at fault. The
         // file field is the path as written, ../install.sh.
         writeFile(box / "install.sh", "#!/bin/sh\n", 0755);
       },
       1,
       {"error ../install.sh install.script"}},
      {"a script out of the directory through a link",
       [&] {
         writePackage(box / "p", kGoodRecipe, {});
         writeFile(box / "outside.sh", "#!/bin/sh\n", 0755);
         // The link sits inside p, but its target lies outside, so the script is refused although
         // its name is plain.
         ASSERT_EQ(::symlink("../outside.sh", (box / "p/install.sh").c_str()), 0);
       },
       1,
       {"error install.sh install.script"}},
      {"a script that is the empty text",
       [&] {
         // An empty script path is reported against the recipe and the key, since there is no
         // script file to name.
         writePackage(box / "p", "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[install]\nscript = ''\n",
                      {});
       },
       1,
       {"error " + toml + " install.script"}},
      {"a dependency constraint that is a number",
       [&] { writePackage(box / "p", kGoodRecipe + "[dependencies]\nzlib = 1.3\nglibc = '>=2'\n", install); },
       1,
       {"error " + toml + " dependencies.zlib"}},
      {"dependencies as a text",
       [&] { writePackage(box / "p", "dependencies = 'zlib'\n" + kGoodRecipe, install); },
       1,
       {"error " + toml + " dependencies"}},
      {"build-time dependencies as a text",
       [&] { writePackage(box / "p", kGoodRecipe + "[dependencies]\nbuild = 'gcc'\n", install); },
       1,
       {"error " + toml + " dependencies.build"}},
      {"a dependency with a dot",
       [&] {
         // Dotted dependency names, in the run-time table and in the build table alike, are only
         // warned about. The key is shown in single quotes, as 'a.b'.
         writePackage(box / "p", kGoodRecipe + "[dependencies]\n'a.b' = '1'\n[dependencies.build]\n'c.d' = '1'\n",
                      install);
       },
       0,
       {"warning " + toml + " dependencies.'a.b'"}},
      {"a dependency whose quoted name holds a dot and a line feed",
       [&] { writePackage(box / "p", kGoodRecipe + "[dependencies]\n\"a.b\\n\" = 1\n", install); },
       1,
       {"error " + toml + " dependencies.\"a.b\\n\"", "warning " + toml + " dependencies.\"a.b\\n\""},
       {"error: KOLVBUILD.toml: dependencies.\"a.b\\n\": a number where a version constraint as text is expected; "
        "write it as \"a.b\\n\" = '>=1.0', or = '' for any version",
        "warning: KOLVBUILD.toml: dependencies.\"a.b\\n\": a dependency whose name holds \".\" is left out of the "
        "package; name the dependency without \".\""}},
      {"a dependency whose name holds a line separator",
       [&] { writePackage(box / "p", kGoodRecipe + "[dependencies]\n\"z\\u2028\" = 1\n", install); },
       1,
       {"error " + toml + " dependencies.\"z\\u2028\""}},
      {"authors that make the manifest too large",
       [&] {
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\nauthors = '" + manyAuthors +
                          "'\n[install]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " package.authors"}},
      {"a key that is a whole key path in quotes",
       [&] { writePackage(box / "p", "\"package.name\" = 'zz'\n" + kGoodRecipe, install); },
       0,
       {"warning " + toml + " 'package.name'"}},
      {"an unknown table",
       [&] { writePackage(box / "p", kGoodRecipe + "[sources]\nscript = 'get.sh'\n", install); },
       0,
       {"warning " + toml + " sources"}},
      {"an unknown key",
       [&] { writePackage(box / "p", kGoodRecipe + "[build]\nscirpt = 'build.sh'\n", install); },
       0,
       {"warning " + toml + " build.scirpt"}},
      {"a misspelt install stage",
       [&] {
         // The misspelt table draws two warnings: one for the unknown table and one because no
         // install stage remains.
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[instal]\nscript = 'install.sh'\n",
                      install);
       },
       0,
       {"warning " + toml + " instal", "warning " + toml + " install.script"}},
      {"install as an array of tables",
       [&] {
         // An array of tables where a table is expected is an error, and the install stage also
         // counts as missing.
         writePackage(box / "p",
                      "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n[[install]]\nscript = 'install.sh'\n",
                      install);
       },
       1,
       {"error " + toml + " install", "warning " + toml + " install.script"}},
      {"no install stage",
       [&] { writePackage(box / "p", "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\n", {}); },
       0,
       {"warning " + toml + " install.script"}},
  };
  // Written once, outside p, so the per-case removal spares it for the case that copies it in as a
  // recipe.
  writeFile(box / "p.toml", kGoodRecipe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the files that the cases escaping the package directory placed beside it.
    ASSERT_EQ(shell(box.root(), "rm -rf p outside.sh install.sh").exitCode, 0);
    c.setup();
    const nlohmann::json document = checkJson(box, {"check", "p"}, c.exit);
    // checkJson has already failed this case, and calling at() on a discarded value would throw,
    // so the case stops here.
    if (document.is_discarded()) continue;
    // path is the absolute package directory, though the command line gave only "p".
    EXPECT_EQ(document.at("path"), box / "p");
    EXPECT_THAT(findingNames(document), ElementsAreArray(c.findings));
    if (!c.text.empty()) {
      // The text form is run once more, to compare it whole where the case gives it.
      EXPECT_THAT(lines(box.builder({"check", "p"}).out), ElementsAreArray(c.text));
    }
  }
}

// The text form in full, with the hints that name what was probably meant, and the summary in the log.
TEST(Check, TextFormNamesTheFixAndTheLogSumsUp) {
  Sandbox box;
  writePackage(box / "p",
               "[package]\nname = 'p'\nversion = 2\nsubversion = 'a b'\n[download]\nscript = 'get.sh'\n"
               "[instal]\nscript = 'install.sh'\n",
               {{"install.sh", "true"}});
  const auto r = box.builder({"check", "p"});
  EXPECT_EQ(r.exitCode, 1);
  // Expected order: the package keys, then the unknown tables as they appear in the recipe, and
  // last the missing install stage. Hints name source and install as the likely tables.
  EXPECT_THAT(lines(r.out),
              ElementsAre("warning: KOLVBUILD.toml: package.version: a number where a text is expected, taken as "
                          "\"2\"; quote it, so that it is kept as written",
                          "error: KOLVBUILD.toml: package.subversion: \"a b\" holds white space; remove it: the "
                          "package file name is made of this value",
                          "warning: KOLVBUILD.toml: download: a table the builder does not read; did you mean source?",
                          "warning: KOLVBUILD.toml: instal: a table the builder does not read; did you mean install?",
                          "warning: KOLVBUILD.toml: install.script: no install stage: the package will hold nothing "
                          "but its manifest; add one: [install] with script = 'install.sh'"));
  // The summary counts the one error and the four warnings listed above and names the package
  // directory.
  EXPECT_THAT(
      logLines(r.err),
      ElementsAre(kNoConfig, "[builder] [check] ERROR: recipe check found 1 error(s), 4 warning(s) in " + (box / "p")));

  // A package directory whose name holds a line feed keeps the summary on one line.
  writePackage(box / "q\nr", kGoodRecipe, {{"install.sh", "true", 0644}});
  const auto q = box.builder({"check", "q\nr"});
  // The script mode 0644 gives exactly one error, and its hint is the chmod command.
  EXPECT_EQ(q.out, "error: install.sh: install.script: is not executable; make it executable: chmod +x install.sh\n");
  EXPECT_THAT(logLines(q.err), ElementsAre(kNoConfig,
                                           "[builder] [check] ERROR: recipe check found 1 error(s), 0 "
                                           "warning(s) in " +
                                               box.root() + "/q\\nr"));
}

TEST(Check, CommandLineErrors) {
  Sandbox box;
  // An empty file at that path, so the second case is refused for giving both forms, not for a
  // missing file.
  writeFile(box / "x.kolv.tar.gz", "");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"check"}, "give either a package directory or --package FILE"},
      {{"check", "p", "--package", "x.kolv.tar.gz"}, "give either a package directory or --package FILE"},
      {{"check", "p", "q"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = box.builder(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Each usage error is logged as ERROR under [check], and nothing is written to stdout.
    EXPECT_THAT(logLines(r.err), ElementsAre(kNoConfig, "[builder] [check] ERROR: " + c.error));
  }
}

// A manifest a repository takes.
const std::string kManifest = "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\narch = 'x86_64'\n";

// A gzip-compressed tar stream with the manifest first, the caller's entries next, and rt::end()
// closing it.
std::string package(const std::string& entries) {
  return rt::gzip(rt::file("KOLVPACKAGE.toml", kManifest) + entries + rt::end());
}

TEST(Check, PackageFiles) {
  Sandbox box;
  const std::string file = "p.kolv.tar.gz";
  // The install and install/bin directory entries that every case places its files in.
  const std::string tree = rt::dir("install") + rt::dir("install/bin");
  // Past the 20 of a kind that are named, the rest are counted in one warning of their own.
  std::string manySetuid;
  std::vector<std::string> manySetuidFindings;
  // 23 setuid files: the first 20 are named, and 23 - 20 = 3 are left for the count line checked
  // after the loop. The world-writable w comes before that count line in the expected findings.
  for (int i = 0; i < 23; ++i) {
    const std::string name = "install/bin/s" + std::to_string(i);
    manySetuid += rt::file(name, "x", 04755);
    if (i < 20) manySetuidFindings.push_back("warning " + name + " ");
  }
  manySetuidFindings.push_back("warning install/bin/w ");
  manySetuidFindings.push_back("warning " + file + " ");
  // Every entry refused by its header is named, up to 20, though the extraction stops at the first.
  std::string manyAbsolute;
  std::vector<std::string> manyAbsoluteFindings;
  // 23 absolute links with 21 named, leaving 23 - 21 = 2 for the "2 more refused entries" line
  // checked after the loop.
  for (int i = 0; i < 23; ++i) {
    const std::string name = "install/bin/a" + std::to_string(i);
    manyAbsolute += rt::symlink(name, "/usr/lib/a");
    if (i < 21) manyAbsoluteFindings.push_back("error " + name + " ");
  }
  manyAbsoluteFindings.push_back("error " + file + " ");
  struct Case {
    std::string name;
    std::string bytes;
    int exit;
    std::vector<std::string> findings;
    std::vector<std::string> text = {};  // the text form in full, where it matters
  } cases[] = {
      {"a clean package",
       package(tree + rt::file("install/bin/x", "#!/bin/sh\n", 0755) + rt::symlink("install/l", "bin/x")),
       0,
       {}},
      {"an absolute link",
       package(tree + rt::symlink("install/bin/passwd", "/etc/passwd")),
       1,
       {"error install/bin/passwd "}},
      {"two absolute links",
       package(tree + rt::symlink("install/bin/x", "/usr/lib/x") + rt::dir("install/lib") +
               rt::symlink("install/lib/y", "/usr/lib/y")),
       1,
       {"error install/bin/x ", "error install/lib/y "},
       {"error: install/bin/x: tar: absolute symlink target \"/usr/lib/x\" rejected; a repository refuses such a "
        "package; build it again with kolv-builder",
        "error: install/lib/y: tar: absolute symlink target \"/usr/lib/y\" rejected; a repository refuses such a "
        "package; build it again with kolv-builder"}},
      {"more absolute links than are named", package(tree + manyAbsolute), 1, manyAbsoluteFindings},
      {"a link out of the package", package(tree + rt::symlink("install/up", "../..")), 1, {"error install/up "}},
      // The link out is found by the extraction, the others by their headers.
      {"a link out, then a backslash and a device",
       package(tree + rt::symlink("install/up", "../..") + rt::file("install/bin/a\\b", "x") +
               rt::entry('3', "install/bin/null")),
       1,
       {"error install/up ", "error install/bin/a\\\\b ", "error install/bin/null "},
       {"error: install/up: tar: symlink target \"../..\" escapes the destination; a repository refuses such a "
        "package; build it again with kolv-builder",
        "error: install/bin/a\\\\b: tar: entry name \"install/bin/a\\\\b\" holds a backslash; a repository refuses "
        "such a package; build it again with kolv-builder",
        "error: install/bin/null: tar: unsupported entry type '3' for \"install/bin/null\"; a repository refuses "
        "such a package; build it again with kolv-builder"}},
      // A damaged header past the refused entry is the package file's error.
      {"an absolute link, then a damaged header",
       package(tree + rt::symlink("install/bin/passwd", "/etc/passwd") +
               rt::Header('0', "install/f").checksum("0000000\0").block()),
       1,
       {"error install/bin/passwd ", "error " + file + " "}},
      {"a device", package(tree + rt::entry('3', "install/bin/null")), 1, {"error install/bin/null "}},
      {"no gzip at all", "not a package", 1, {"error " + file + " "}},
      {"no manifest",
       rt::gzip(tree + rt::end()),
       1,
       {"error KOLVPACKAGE.toml "},
       {"error: KOLVPACKAGE.toml: stat KOLVPACKAGE.toml: No such file or directory; a package holds a readable "
        "KOLVPACKAGE.toml at its top"}},
      {"a manifest a repository refuses",
       rt::gzip(rt::file("KOLVPACKAGE.toml", "[package]\nname = 'a/b'\n[dependencies]\nzlib = 1\n") + rt::end()),
       1,
       {"error KOLVPACKAGE.toml package.name", "error KOLVPACKAGE.toml dependencies.zlib"}},
      {"a manifest whose keys differ only in case",
       rt::gzip(rt::file("KOLVPACKAGE.toml", kManifest + "[dependencies]\nzlib = '>=1.3'\nZlib = '>=1.2'\n") +
                rt::end()),
       1,
       {"error KOLVPACKAGE.toml dependencies.Zlib"},
       {"error: KOLVPACKAGE.toml: dependencies.Zlib: manifest keys dependencies.Zlib and dependencies.zlib differ only "
        "in case; a repository refuses the package; fix the recipe and build it again"}},
      {"setuid and setgid files",
       package(tree + rt::file("install/bin/su", "x", 04755) + rt::file("install/bin/sg", "x", 02755)),
       0,
       {"warning install/bin/su ", "warning install/bin/sg "}},
      {"more setuid files than are named", package(tree + manySetuid + rt::file("install/bin/w", "x", 0666)), 0,
       manySetuidFindings},
      // A backslash, which a repository refuses in names, is escaped in "a link out, then a backslash and a device".
      {"a setuid file whose name holds a line feed and a tab",
       package(tree + rt::file("install/bin/a\nb\tc", "x", 04755)),
       0,
       {"warning install/bin/a\\nb\\tc "},
       {"warning: install/bin/a\\nb\\tc: setuid file (mode 4755); a repository stores it without the bit; install it "
        "without the setuid bit"}},
      {"world-writable entries",
       package(tree + rt::dir("install/tmp", 01777) + rt::file("install/bin/w", "x", 0666)),
       0,
       {"warning install/tmp ", "warning install/bin/w "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(box / file, c.bytes);
    const nlohmann::json document = checkJson(box, {"check", "--package", file}, c.exit);
    if (document.is_discarded()) continue;
    // path is the absolute path of the package file given on the command line.
    EXPECT_EQ(document.at("path"), box / file);
    EXPECT_THAT(findingNames(document), ElementsAreArray(c.findings));
    if (!c.text.empty()) {
      EXPECT_THAT(lines(box.builder({"check", "--package", file}).out), ElementsAreArray(c.text));
    }
    // Nothing unpacked stays behind.
    EXPECT_EQ(shell(box.root(), "find tmp -mindepth 2").out, "");
  }

  // The last case's package, with world-writable entries, is still in place, so its hints can be
  // compared whole.
  const auto r = box.builder({"check", "--package", file});
  EXPECT_THAT(lines(r.out), ElementsAre("warning: install/tmp: world-writable directory (mode 1777); take write "
                                        "permission from others: chmod o-w",
                                        "warning: install/bin/w: world-writable file (mode 0666); take write "
                                        "permission from others: chmod o-w"));
  // Without w, the count of unnamed setuid files is the last line.
  writeFile(box / file, package(tree + manySetuid));
  EXPECT_EQ(lines(box.builder({"check", "--package", file}).out).back(),
            "warning: " + file + ": 3 more setuid files not named here; install them without the setuid bit");
  writeFile(box / file, package(tree + rt::symlink("install/bin/passwd", "/etc/passwd")));
  EXPECT_EQ(box.builder({"check", "--package", file}).out,
            "error: install/bin/passwd: tar: absolute symlink target \"/etc/passwd\" rejected; a repository refuses "
            "such a package; build it again with kolv-builder\n");
  writeFile(box / file, package(tree + manyAbsolute));
  EXPECT_EQ(lines(box.builder({"check", "--package", file}).out).back(),
            "error: " + file +
                ": 2 more refused entries not named here; a repository refuses such a package; build it "
                "again with kolv-builder");

  // What is not a package file at all is one error, and a pipe is never waited on.
  ASSERT_EQ(::unlink((box / file).c_str()), 0);
  const auto missing = box.builder({"check", "--package", file});
  EXPECT_EQ(missing.exitCode, 1);
  // A missing file is one error naming the open call and the absolute path.
  EXPECT_EQ(missing.out, "error: " + file + ": open " + (box / file) +
                             ": No such file or directory; give the path of a package file\n");
  ASSERT_EQ(::mkfifo((box / file).c_str(), 0644), 0);
  const auto pipe = box.builder({"check", "--package", file});
  EXPECT_EQ(pipe.exitCode, 1);
  // A named pipe at the path is refused for its type, without being opened.
  EXPECT_EQ(pipe.out, "error: " + file + ": " + (box / file) +
                          ": not a regular file (named pipe); give the path of a package file\n");
}

// A script on a noexec file system is executable by its mode, yet cannot start: the hint says why.
TEST(Check, ScriptOnANoexecFileSystem) {
  Sandbox box;
  writePackage(box / "p", kGoodRecipe, {{"install.sh", ""}});
  ASSERT_EQ(::mkdir((box / "mnt").c_str(), 0755), 0);
  // In a mount namespace of its own, so the mount goes with the shell.
  const auto r = shell(box.root(),
                       "unshare --mount --propagation private sh -c \""
                       "mount -t tmpfs -o noexec tmpfs mnt || exit 99; cp -a p mnt/ && KOLV_CONFIG_DIR='" +
                           box.configDir() + "' '" + builderProgram() + "' check mnt/p\" 2>/dev/null");
  // Exit 99 means the mount failed. A failure with no output at all is also taken as an
  // environment that cannot run this test.
  if (r.exitCode == 99 || (r.exitCode != 0 && r.out.empty())) GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "error: install.sh: install.script: lies on a file system mounted noexec, so it cannot be started; keep "
            "the package directory on a file system that lets programs run\n");
}

TEST(Check, PackagesTheBuilderMakesPass) {
  Sandbox box;
  ASSERT_EQ(shell(box.root(), "cp -r '" + sourceDir() + "/examples/hello' hello").exitCode, 0);
  ASSERT_EQ(box.builder({"build", "hello", "-o", "out"}).exitCode, 0);
  // The example package built just before must pass the package check with no finding.
  const auto r = box.builder({"check", "--package", "out/hello-2.12-1.x86_64.kolv.tar.gz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// The scratch area of check: its own for each user, beside the one a repository's intake shares.
std::string checkArea(const Sandbox& box) { return box / ("tmp/kolv-check-" + std::to_string(::geteuid())); }

// Another user's intake area, left by a run as root, does not stand in the way of a user's check.
TEST(Check, PackageCheckedBesideAnotherUsersIntakeArea) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave an area of another user behind";
  Sandbox box;
  writeFile(box / "p.kolv.tar.gz", package(rt::dir("install") + rt::file("install/su", "x", 04755)));
  // A shared temporary directory, as /tmp is, outside the tree the unprivileged run is given.
  TempDir shared;
  // Sticky and writable by all, the way /tmp is set up.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  // A root-owned directory with mode 0700, which the unprivileged run can neither enter nor
  // remove.
  ASSERT_EQ(::mkdir((shared / "kolv").c_str(), 0700), 0);
  box.env()["TMPDIR"] = shared.path();
  // report holds the exit status on its first line, then stdout and stderr. It is empty when the
  // switch of user failed.
  const auto report = runUnprivileged(box.root(), [&] {
    const auto r = box.builder({"check", "--package", "p.kolv.tar.gz"});
    return std::to_string(r.exitCode) + "\n" + r.out + r.err;
  });
  if (!report) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(lines(*report).at(0), "0") << *report;
  EXPECT_EQ(lines(*report).at(1),
            "warning: install/su: setuid file (mode 4755); a repository stores it without the bit; install it without "
            "the setuid bit")
      << *report;
  // Afterwards the intake directory is unchanged and empty, and the unprivileged run's own area
  // exists for uid 65534 with mode 700 and is empty.
  EXPECT_EQ(shell(shared.path(), "stat -c '%n %u %a' kolv kolv-check-*; ls -A kolv kolv-check-*").out,
            "kolv 0 700\nkolv-check-65534 65534 700\nkolv:\n\nkolv-check-65534:\n");
}

// A check's area has a name anyone can guess. Taken by a link or by another user, it is passed over
// for a fresh directory beside it, which is gone afterwards; the check's result is the same.
TEST(Check, PackageCheckedWhenItsAreaIsTaken) {
  Sandbox box;
  writeFile(box / "p.kolv.tar.gz", package(rt::dir("install") + rt::file("install/su", "x", 04755)));
  const std::string finding =
      "warning: install/su: setuid file (mode 4755); a repository stores it without the bit; install it without the "
      "setuid bit";
  // The warning ends in the fresh directory's random name.
  const auto expectPassedOver = [](const std::string& err, const std::string& area, const std::string& reason) {
    // The logged line must begin with this text, which names the taken area and its reason.
    const std::string start =
        "[builder] [utils.ScratchDir] WARNING: temporary directory " + area + " " + reason + "; using " + area + "-";
    const std::vector<std::string> logged = logLines(err);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
      // The line is start, six random characters and " instead", which is eight characters, so its
      // size is start.size() + 14.
      return line.starts_with(start) && line.ends_with(" instead") && line.size() == start.size() + 6 + 8;
    })) << err;
  };

  ASSERT_EQ(::mkdir((box / "elsewhere").c_str(), 0777), 0);
  // The check area is made a symbolic link to a directory that anyone can write to.
  ASSERT_EQ(::symlink((box / "elsewhere").c_str(), checkArea(box).c_str()), 0);
  const auto linked = box.builder({"check", "--package", "p.kolv.tar.gz"});
  EXPECT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_THAT(lines(linked.out), ElementsAre(finding));
  expectPassedOver(linked.err, checkArea(box), "is a symbolic link");
  // elsewhere stays empty. tmp holds only the link itself, since find does not follow it, and the
  // fresh directory is gone.
  EXPECT_EQ(shell(box.root(), "find elsewhere tmp -mindepth 1").out,
            "tmp/kolv-check-" + std::to_string(::geteuid()) + "\n");

  if (::geteuid() != 0) return;  // only root can make the area another user's
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  // A directory with this name is made by root, so it belongs to uid 0, not to the user the run
  // switches to.
  ASSERT_EQ(::mkdir((shared / "kolv-check-65534").c_str(), 0700), 0);
  box.env()["TMPDIR"] = shared.path();
  const auto report = runUnprivileged(box.root(), [&] {
    const auto r = box.builder({"check", "--package", "p.kolv.tar.gz"});
    return std::to_string(r.exitCode) + "\n" + r.out + r.err;
  });
  if (!report) GTEST_SKIP() << "cannot switch to an unprivileged user";
  const std::vector<std::string> got = lines(*report);
  ASSERT_GE(got.size(), 2U) << *report;
  EXPECT_EQ(got.at(0), "0") << *report;
  EXPECT_EQ(got.at(1), finding) << *report;
  // Skips the exit status line and the one finding line, so only the stderr part reaches the
  // helper.
  expectPassedOver(report->substr(report->find('\n', report->find('\n') + 1) + 1), shared / "kolv-check-65534",
                   "is owned by uid 0, not by the running user (uid 65534)");
  // The root-owned area is left as it was and empty, and the fresh directory beside it is gone.
  EXPECT_EQ(shell(shared.path(), "stat -c '%n %u %a' *; ls -A kolv-check-65534").out, "kolv-check-65534 0 700\n");
}

// A termination signal while check waits for the scratch area: the run unwinds and says so.
TEST(Check, TerminationSignalUnwinds) {
  Sandbox box;
  writeFile(box / "p.kolv.tar.gz", package(""));
  // The test creates the area and holds an exclusive flock on it, so the child's check must wait
  // for the lock.
  ASSERT_EQ(::mkdir(checkArea(box).c_str(), 0700), 0);
  const int area = ::open(checkArea(box).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(area, 0);
  ASSERT_EQ(::flock(area, LOCK_EX), 0);
  Child child({builderProgram(), "check", "--package", "p.kolv.tar.gz"},
              RunOptions{.cwd = box.cwd, .env = box.env(), .stdinText = {}});
  // Waits at most 30 seconds for the child to block on the lock, then signals it either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!someoneWaitsForLock(checkArea(box)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.signal(SIGTERM);
  const auto r = child.wait();
  ::close(area);
  // 128 + SIGTERM, which on Linux is 128 + 15 = 143, is the status the run reports after
  // unwinding.
  EXPECT_EQ(r.exitCode, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("[builder] [check] ERROR: interrupted by SIGTERM"));
  // The wait ended with nothing unpacked left under the scratch directories.
  EXPECT_EQ(shell(box.root(), "find tmp -mindepth 2").out, "");
}

TEST(Check, BuildCheckStopsBeforeTheFirstStageOnAnErrorOnly) {
  Sandbox box;
  const std::vector<Script> install = {{"install.sh", "touch \"$KOLV_INSTALL_DIR/f\""}};
  // Without --check the build takes a name with white space as it always did.
  writePackage(box / "p",
               "[package]\nname = 'my p'\nversion = '1'\nsubversion = '1'\n[install]\nscript = 'install.sh'\n",
               install);
  // The plain build still takes the name with white space and writes "my
  // p-1-1.x86_64.kolv.tar.gz".
  ASSERT_EQ(box.builder({"build", "p"}).exitCode, 0);
  EXPECT_TRUE(exists(box / "my p-1-1.x86_64.kolv.tar.gz"));

  const auto stopped = box.builder({"build", "p", "--check", "-o", "out"});
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_EQ(stopped.out,
            "error: KOLVBUILD.toml: package.name: \"my p\" holds white space; remove it: the package file name is made "
            "of this value\n");
  // Nothing after the recipe is read: no target chosen, no workspace prepared.
  const std::vector<std::string> errLines = lines(stopped.err);
  ASSERT_EQ(errLines.size(), 2U) << stopped.err;
  // Only the suffix is compared, so the check does not depend on what stands before the config
  // text on that line.
  EXPECT_TRUE(errLines[0].ends_with(kNoConfig)) << errLines[0];
  EXPECT_EQ(errLines[1], "Error: recipe check found 1 error(s)");
  EXPECT_FALSE(exists(box / "p/work"));
  EXPECT_FALSE(exists(box / "out"));

  // Warnings are printed and the build goes on.
  writePackage(box / "q", kGoodRecipe + "[sources]\nscript = 'get.sh'\n", install);
  const auto built = box.builder({"build", "q", "--check", "-o", "out"});
  EXPECT_EQ(built.exitCode, 0) << built.err;
  EXPECT_EQ(built.out, "warning: KOLVBUILD.toml: sources: a table the builder does not read; did you mean source?\n");
  EXPECT_THAT(built.err, HasSubstr("INFO: - Running: Install -"));
  // The file name comes from kGoodRecipe's identity p-1-1, not from the directory name q.
  EXPECT_TRUE(exists(box / "out/p-1-1.x86_64.kolv.tar.gz"));

  // The manifest is judged with the target's architecture, which it names: a long one makes it too
  // large where the host's would not.
  writePackage(box / "big",
               "[package]\nname = 'p'\nversion = '1'\nsubversion = '1'\ndescription = '" + std::string(1'000'000, 'd') +
                   "'\n[install]\nscript = 'install.sh'\n",
               install);
  // With the host's architecture, a description of 1,000,000 bytes keeps the manifest under the
  // 1,048,576-byte limit.
  EXPECT_EQ(box.builder({"check", "big"}).exitCode, 0);
  // A target of 100,000 letters gives an architecture that long. With it, 1,000,000 + 100,000
  // bytes exceeds 1,048,576, so the manifest is too large.
  const auto tooBig = box.builder({"build", "big", "--check", "-t", std::string(100'000, 'a')});
  EXPECT_EQ(tooBig.exitCode, 1);
  EXPECT_TRUE(tooBig.out.starts_with("error: KOLVBUILD.toml: ")) << tooBig.out.substr(0, 200);
  EXPECT_EQ(lines(tooBig.err).back(), "Error: recipe check found 1 error(s)");
}

}  // namespace
}  // namespace kolv::testing
