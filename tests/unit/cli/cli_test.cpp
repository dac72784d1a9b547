/*
 * Tests the command-line parser through the two programs' real command trees and a few small
 * hand-built trees. Tree replaces every handler with a recorder that stores the command path,
 * arguments and chosen flag values in seen. This lets parsing, help, version and error output be
 * checked without running any command. execute adds a program name, runs Execute into string
 * streams and returns the status and both outputs. The completion tests feed the generated scripts
 * to bash, zsh and fish, and skip when a shell is not installed.
 */
#include "common/cli/cli.hpp"

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/cmd/root.hpp"
#include "common/global/version.hpp"
#include "repo/cmd/root.hpp"
#include "support/run.hpp"
#include "support/tempdir.hpp"

namespace kolv::cli {
namespace {

// What the last handler to run saw.
struct Seen {
  // Stays false when parsing fails or help is shown, which is how the tests tell that no handler
  // ran. The flag is never reset, so a reused Tree keeps it true once any handler has run.
  bool ran = false;
  std::string path;
  std::vector<std::string> args;
  bool verbose = false;
  // Differs from verbose: it is true whenever the flag appeared on the command line, even when the
  // value given equals the default.
  bool verboseGiven = false;
  // Only the sign-repo recorder fills name, and only the build recorder fills target and output.
  // Every other command leaves them empty.
  std::string name, target, output;
  bool noClean = false;
};

struct Outcome {
  // Stays -1 only if Execute never returns a value.
  int status = -1;
  std::string out, err;
};

// Runs `root` over the words (the program name is added) and collects the status and both outputs.
Outcome execute(Command& root, std::vector<std::string> words) {
  // The error texts below name kolv-repo or kolv-builder, not this path, so the program name that
  // is shown comes from the tree, not from argv[0].
  words.insert(words.begin(), "/usr/bin/prog");
  std::vector<const char*> argv;
  // The pointers borrow from words, which lives until Execute returns.
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  Outcome o;
  o.status = root.Execute(static_cast<int>(argv.size()), argv.data(), out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// One of the programs' real command trees, with every handler replaced by a recorder, so that the
// parser can be watched without running the commands.
class Tree {
 public:
  // Virtual, because makeTree hands out either subclass through a unique_ptr to Tree.
  virtual ~Tree() = default;

  Outcome run(const std::vector<std::string>& words) { return execute(*root_, words); }

  Seen seen;

 protected:
  // Handlers are swapped in the constructor, before any run, so every run reaches a recorder.
  explicit Tree(std::unique_ptr<Command> root) : root_(std::move(root)) { record(*root_); }

 private:
  void record(Command& command) {
    // Only commands that already have a handler get a recorder. A handler-less root or group
    // command keeps none and so still shows its help when run alone.
    if (command.definition().handler) command.SetHandler(recorder());
    // children() yields const pointers, so each child is looked up again by name to get a Command
    // that can be changed. The recursion covers the whole tree.
    for (const Command* c : command.children()) record(*command.child(c->name()));
  }

  Handler recorder() {
    // Captures this, so the Tree must outlive every run of its root. A failing flag getter returns
    // its error at once and leaves the remaining fields as they were.
    return [this](const Invocation& inv) -> Status {
      seen.ran = true;
      seen.path = inv.command().path();
      seen.args = inv.args();
      ASSIGN_OR_RETURN(seen.verbose, inv.GetBool("verbose"));
      seen.verboseGiven = inv.IsGiven("verbose");
      if (inv.command().name() == "sign-repo") {
        ASSIGN_OR_RETURN(seen.name, inv.GetString("name"));
      }
      if (inv.command().name() == "build") {
        ASSIGN_OR_RETURN(seen.noClean, inv.GetBool("no-clean"));
        ASSIGN_OR_RETURN(seen.target, inv.GetString("target"));
        ASSIGN_OR_RETURN(seen.output, inv.GetString("output"));
        // The argument fail makes the build recorder return an error, so HandlerErrorIsOneLine can
        // check how a handler's error is printed.
        if (inv.args().front() == "fail") return failf("install: exit status 3");
      }
      return {};
    };
  }

  std::unique_ptr<Command> root_;
};

// kolv-repo's tree: a root without handler, a root-only flag, a persistent flag, and the built-in
// commands added after the program's own, out of alphabetical order.
class RepoTree : public Tree {
 public:
  RepoTree() : Tree(repo::cmd::NewRootCommand()) {}
};

// kolv-builder's tree: usage silenced on the root, text flags.
class BuilderTree : public Tree {
 public:
  BuilderTree() : Tree(builder::cmd::NewRootCommand()) {}
};

// Lets one table mix both programs; true picks kolv-builder.
std::unique_ptr<Tree> makeTree(bool builder) {
  if (builder) return std::make_unique<BuilderTree>();
  return std::make_unique<RepoTree>();
}

// Returns the usage part of a help text: everything from "Usage:" on.
std::string usagePart(const std::string& help) {
  // Parse errors end with only the usage part of the help, not its description, so tests compare
  // against this slice. A missing usage yields a visible marker instead of an empty string that
  // could match by accident.
  const auto at = help.find("Usage:\n");
  return at == std::string::npos ? "<no usage in help>" : help.substr(at);
}

// Persistent verbose is accepted before the subcommand, after it, or after its argument, with or
// without an explicit value.
TEST(Cli, PersistentFlagBeforeOrAfterSubcommand) {
  struct Case {
    std::vector<std::string> words;
    bool verbose;
    bool given = true;  // a flag set to its default value still counts as given
  } cases[] = {
      {{"create-repo", "r"}, false, false},
      {{"-v", "create-repo", "r"}, true},
      {{"create-repo", "-v", "r"}, true},
      {{"create-repo", "r", "--verbose"}, true},
      {{"--verbose=true", "create-repo", "r"}, true},
      {{"create-repo", "r", "--verbose=false"}, false},
      // The value given nearest the command wins.
      {{"-v", "create-repo", "r", "--verbose=false"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    RepoTree tree;
    const auto o = tree.run(c.words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(tree.seen.ran);
    EXPECT_EQ(tree.seen.path, "kolv-repo create-repo");
    EXPECT_EQ(tree.seen.args, std::vector<std::string>{"r"});
    EXPECT_EQ(tree.seen.verbose, c.verbose);
    EXPECT_EQ(tree.seen.verboseGiven, c.given);
  }
}

TEST(Cli, RootLocalFlagIsUnknownBesideSubcommand) {
  // The expected error ends with create-repo's usage even when the flag came before the
  // subcommand, so root-local flags are rejected against the subcommand.
  const std::string usage = usagePart(RepoTree().run({"create-repo", "--help"}).out);
  // In the bundle -vt, the persistent -v is taken and the error names only -t.
  struct Case {
    std::vector<std::string> words;
    std::string flag;
  } cases[] = {
      {{"-t", "create-repo", "r"}, "-t"},
      {{"--toggle", "create-repo", "r"}, "--toggle"},
      {{"-vt", "create-repo", "r"}, "-t"},
      {{"create-repo", "-t", "r"}, "-t"},
      {{"create-repo", "r", "--toggle"}, "--toggle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    RepoTree tree;
    const auto o = tree.run(c.words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: unknown flag: " + c.flag + "\n" + usage);
    EXPECT_FALSE(tree.seen.ran);
  }

  // Alone, the root takes its flag and, having no handler, shows its help.
  RepoTree tree;
  const auto o = tree.run({"-t"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Running -t alone behaves like --help: the root's local flag is valid there and nothing runs.
  EXPECT_EQ(o.out, tree.run({"--help"}).out);
}

TEST(Cli, ExactPositionalCounts) {
  struct Case {
    bool builder;
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {false, {"create-repo"}, "accepts 1 arg(s), received 0"},
      {false, {"create-repo", "a", "b"}, "accepts 1 arg(s), received 2"},
      {false, {"add-to-repo", "a"}, "accepts 2 arg(s), received 1"},
      {false, {"-v", "sign-repo", "a", "b", "c", "--name", "n"}, "accepts 2 arg(s), received 3"},
      {false, {"remove-from-repo", "r"}, "requires at least 2 arg(s), received 1"},
      // A sibling's name after the subcommand is an argument, not a second command.
      {true, {"build", "a", "clean"}, "accepts 1 arg(s), received 2"},
      {true, {"clean"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto tree = makeTree(c.builder);
    // The help words name the subcommand and skip a leading -v, so the expected usage belongs to
    // the command that rejected the count.
    std::vector<std::string> helpWords{c.words.front() == "-v" ? c.words[1] : c.words.front(), "--help"};
    // kolv-builder silences usage, so its expected error ends right after the message.
    const std::string usage = c.builder ? "" : usagePart(tree->run(helpWords).out);
    const auto o = tree->run(c.words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + usage);
    EXPECT_FALSE(tree->seen.ran);
  }

  // A command with a least count takes any number above it, repeats included.
  RepoTree repo;
  // remove-from-repo takes at least 2 arguments and passes duplicates through in order.
  const auto o = repo.run({"remove-from-repo", "r", "a", "b", "a"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(repo.seen.args, (std::vector<std::string>{"r", "a", "b", "a"}));
}

// An unknown command gets a pointer to --help instead of the usage text, for both trees. help
// followed by an unknown name is reported the same way.
TEST(Cli, UnknownCommandPointsToHelp) {
  struct Case {
    bool builder;
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {false, {"x"}, "Error: unknown command \"x\" for \"kolv-repo\"\nRun 'kolv-repo --help' for usage.\n"},
      {false,
       {"-v", "creat-repo", "r"},
       "Error: unknown command \"creat-repo\" for \"kolv-repo\"\nRun 'kolv-repo --help' for usage.\n"},
      {false,
       {"help", "nope"},
       "Error: unknown command \"nope\" for \"kolv-repo\"\nRun 'kolv-repo --help' for usage.\n"},
      // Silencing the usage text does not drop the pointer to the help.
      {true,
       {"biuld"},
       "Error: unknown command \"biuld\" for \"kolv-builder\"\nRun 'kolv-builder --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto tree = makeTree(c.builder);
    const auto o = tree->run(c.words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// kolv-builder's root silences usage, so its errors end after the message. --target before build
// is unknown because it belongs to build, not to the root.
TEST(Cli, FlagErrorsShowUsageUnlessSilenced) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"build", "--bogus", "p"}, "unknown flag: --bogus"},
      {{"build", "p", "-x"}, "unknown flag: -x"},
      {{"--target", "x", "build", "p"}, "unknown flag: --target"},
      {{"build", "p", "--verbose=maybe"}, "invalid value \"maybe\" for flag --verbose: want true or false"},
      {{"build", "p", "-o"}, "flag needs a value: -o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    BuilderTree builder;
    auto o = builder.run(c.words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.message + "\n");
    EXPECT_FALSE(builder.seen.ran);
  }

  // The same mistakes on a tree that keeps the usage text: it follows the message.
  RepoTree repo;
  const std::string usage = usagePart(repo.run({"sign-repo", "-h"}).out);
  // The misspelt --nmae is rejected with sign-repo's usage following, since kolv-repo keeps usage
  // text.
  const auto o = repo.run({"sign-repo", "a", "b", "--nmae", "x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: unknown flag: --nmae\n" + usage);
  // --name as the last word has no value to take.
  EXPECT_EQ(repo.run({"sign-repo", "a", "b", "--name"}).err, "Error: flag needs a value: --name\n" + usage);
}

TEST(Cli, TextFlagValues) {
  struct Case {
    std::vector<std::string> words;
    std::string target, output;
    std::vector<std::string> args;
  } cases[] = {
      {{"build", "--target", "arm64", "p"}, "arm64", "", {"p"}},
      {{"build", "--target=arm64", "p"}, "arm64", "", {"p"}},
      {{"build", "p", "-t", " x86_64 "}, " x86_64 ", "", {"p"}},
      {{"build", "-tsparc64", "p"}, "sparc64", "", {"p"}},
      // An empty value stays empty: the next word is still an argument.
      {{"build", "--target=", "p"}, "", "", {"p"}},
      {{"build", "p", "--target", ""}, "", "", {"p"}},
      {{"build", "-o", "out dir", "p"}, "", "out dir", {"p"}},
      {{"build", "--output=a=b", "p"}, "", "a=b", {"p"}},
      {{"build", "-t", "a", "p", "--target", "b"}, "b", "", {"p"}},
      // Words are taken as they are: no list syntax, and "--" ends the flags.
      {{"build", "[a,b]"}, "", "", {"[a,b]"}},
      {{"build", "--", "-x"}, "", "", {"-x"}},
  };
  // The case with -t a, then --target b, shows that the later value replaces the earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    BuilderTree builder;
    const auto o = builder.run(c.words);
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(builder.seen.ran);
    EXPECT_EQ(builder.seen.target, c.target);
    EXPECT_EQ(builder.seen.output, c.output);
    EXPECT_EQ(builder.seen.args, c.args);
    // No case passes --no-clean, so the default false must come through.
    EXPECT_FALSE(builder.seen.noClean);
  }

  BuilderTree builder;
  // -v before build and --no-clean after the argument both reach build's handler.
  ASSERT_EQ(builder.run({"-v", "build", "p", "--no-clean"}).status, 0);
  EXPECT_TRUE(builder.seen.noClean);
  EXPECT_TRUE(builder.seen.verbose);

  // A text flag without a short form, between the arguments.
  RepoTree repo;
  // --name main between r and k is taken as a pair, leaving the two arguments in their order.
  ASSERT_EQ(repo.run({"sign-repo", "r", "--name", "main", "k"}).status, 0);
  EXPECT_EQ(repo.seen.name, "main");
  EXPECT_EQ(repo.seen.args, (std::vector<std::string>{"r", "k"}));
}

TEST(Cli, HandlerErrorIsOneLine) {
  BuilderTree builder;
  // The handler ran, and its error becomes the single stderr line with status 1.
  const auto o = builder.run({"build", "fail"});
  EXPECT_TRUE(builder.seen.ran);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: install: exit status 3\n");
}

// A handler reads only its own flags and persistent ones from its ancestors. verbose reads as
// false ("quiet"), but the sibling's --name is an error naming the flag kind and the command path.
TEST(Cli, FlagsOutsideTheCommandsSetCannotBeRead) {
  // The root has no handler, like the handler-less roots in the trees above.
  Command root({"prog", "p", "", 0, nullptr});
  root.AddBoolFlag("verbose", "v", "Verbose mode", /*persistent=*/true);
  auto& other = root.AddCommand({"other", "o", "", 0, [](const Invocation&) { return Status{}; }});
  other.AddStringFlag("name", "n", "A name");
  std::string seen;
  root.AddCommand({"one", "o", "", 0, [&](const Invocation& inv) -> Status {
                     ASSIGN_OR_RETURN(const bool verbose, inv.GetBool("verbose"));
                     seen = verbose ? "verbose" : "quiet";
                     if (auto name = inv.GetString("name"); !name) return fail(name.error());
                     return {};
                   }});
  const auto o = execute(root, {"one"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(seen, "quiet");
  EXPECT_EQ(o.err, "Error: no text flag --name on prog one\n");
}

TEST(Cli, NestedCommands) {
  // A group command between the root and the command that runs: its persistent flag reaches below
  // it, its local flag does not, and without a subcommand it shows its help.
  Command root({"prog", "p", "", 0, nullptr});
  root.AddBoolFlag("verbose", "v", "Verbose mode", /*persistent=*/true);
  auto& remote = root.AddCommand({"remote", "Manage remotes", "", 0, nullptr});
  remote.AddStringFlag("url", "u", "Remote address", /*persistent=*/true);
  remote.AddBoolFlag("all", "a", "All remotes");
  std::string seen;
  // The path prog remote add in the result shows that the command's name is add, without the
  // bracketed part.
  remote.AddCommand({"add [name]", "Add a remote", "", 1, [&](const Invocation& inv) -> Status {
                       ASSIGN_OR_RETURN(const bool verbose, inv.GetBool("verbose"));
                       ASSIGN_OR_RETURN(const std::string url, inv.GetString("url"));
                       // fmt prints the bool as true or false.
                       seen = fmt::format("{} {} {} {}", inv.command().path(), inv.args().at(0), url, verbose);
                       return {};
                     }});
  const auto run = [&root](const std::vector<std::string>& words) { return execute(root, words); };
  const std::string remoteHelp = run({"remote", "--help"}).out;
  const std::string addHelp = run({"remote", "add", "--help"}).out;
  // ASSERT keeps the table below from being built on empty or wrong help texts.
  ASSERT_TRUE(remoteHelp.starts_with("Manage remotes\n")) << remoteHelp;
  ASSERT_TRUE(addHelp.starts_with("Add a remote\n")) << addHelp;

  // -a is remote's local flag, so placed before add it is unknown to add, and add's usage follows.
  // --url is persistent and reaches add from either side of it.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string seen, out, err;
  } cases[] = {
      {{"remote", "add", "origin", "-u", "x", "-v"}, 0, "prog remote add origin x true", "", ""},
      {{"-v", "remote", "--url=y", "add", "origin"}, 0, "prog remote add origin y true", "", ""},
      {{"remote"}, 0, "", remoteHelp, ""},
      {{"help", "remote", "add"}, 0, "", addHelp, ""},
      {{"remote", "-a", "add", "origin"}, 1, "", "", "Error: unknown flag: -a\n" + usagePart(addHelp)},
      {{"remote", "nope"},
       1,
       "",
       "",
       "Error: unknown command \"nope\" for \"prog remote\"\nRun 'prog remote --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Cleared so that a case where nothing runs is not judged by the previous case's text.
    seen.clear();
    const auto o = run(c.words);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Cli, HelpGoesToStandardOutput) {
  RepoTree tree;
  // No words at all shows the root help, since the root has no handler.
  const std::string rootHelp = tree.run({}).out;
  const std::string signHelp = tree.run({"sign-repo", "--help"}).out;
  struct Case {
    std::vector<std::string> words;
    // A reference to rootHelp or signHelp above; the cases must not outlive those strings.
    const std::string& want;
  } cases[] = {
      {{"--help"}, rootHelp},
      {{"-h"}, rootHelp},
      {{"help"}, rootHelp},
      {{"-v"}, rootHelp},
      {{"help", "sign-repo"}, signHelp},
      {{"sign-repo", "-h"}, signHelp},
      // Help is asked for: the missing arguments and the unknown flag do not matter.
      {{"sign-repo", "--bogus", "--help"}, signHelp},
      {{"-h", "sign-repo"}, signHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto o = tree.run(c.words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want);
  }
  // Checked once after the loop: ran only ever turns true, so any case that reached a handler
  // would show here.
  EXPECT_FALSE(tree.seen.ran);

  // Commands are listed alphabetically although the built-ins are added after the program's own.
  // The root lists its local --toggle and persistent --verbose together under Flags.
  EXPECT_EQ(rootHelp,
            "kolv-repo 0.2.0\n"
            "A kolv tool to manage your repositories\n"
            "It allows you to create repositories and manage them easily.\n"
            "\n"
            "Usage:\n"
            "  kolv-repo <command> [flags]\n"
            "\n"
            "Commands:\n"
            "  add-to-repo       Add a package to a repository\n"
            "  completion        Print a shell completion script\n"
            "  create-repo       Create a repository\n"
            "  generate-key      Generates a repository signing key\n"
            "  help              Show help for a command\n"
            "  list              List the packages of a repository\n"
            "  remove-from-repo  Remove packages from a repository\n"
            "  sign-repo         Signs a repository index\n"
            "  verify            Verify a repository against its signature\n"
            "\n"
            "Flags:\n"
            "  -h, --help     Show help for kolv-repo\n"
            "  -t, --toggle   Help message for toggle\n"
            "  -v, --verbose  Verbose mode\n"
            "\n"
            "Run 'kolv-repo <command> --help' for the help of a command.\n");
  // sign-repo's own flags and the inherited --verbose are listed apart. A flag without a short
  // form is indented to line up, and a text flag shows <value>.
  EXPECT_EQ(signHelp,
            "Signs a repository's index with a private key.\n"
            "\n"
            "Writes repo.db.sig alongside repo.db. Clients verify that signature against a\n"
            "trusted public key before reading the index, and the index carries a digest for\n"
            "every package, so one signature covers the whole repository.\n"
            "\n"
            "Re-sign after every add-to-repo: changing the index invalidates its signature.\n"
            "\n"
            "Usage:\n"
            "  kolv-repo sign-repo [repo] [key] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help          Show help for sign-repo\n"
            "      --name <value>  Repository name the signature is bound to (defaults to the directory name)\n"
            "\n"
            "Global flags:\n"
            "  -v, --verbose  Verbose mode\n");
}

TEST(Cli, VersionOnTheRootAlone) {
  const std::string version(global::Version());
  for (const bool builder : {false, true}) {
    const std::string name = builder ? "kolv-builder" : "kolv-repo";
    SCOPED_TRACE(name);
    const std::string line = name + " " + version + "\n";
    const std::string rootHelp = makeTree(builder)->run({"--help"}).out;
    const std::string leaf = builder ? "clean" : "create-repo";
    const std::string leafHelp = makeTree(builder)->run({leaf, "--help"}).out;
    // Help of the root opens with the version line; a subcommand's help does not.
    EXPECT_TRUE(rootHelp.starts_with(line)) << rootHelp;
    EXPECT_FALSE(leafHelp.starts_with(line)) << leafHelp;
    // The help command without a name gives the same text as --help, version line included.
    EXPECT_EQ(makeTree(builder)->run({"help"}).out, rootHelp);

    // kolv-builder silences usage, so its refusal ends after the message.
    const std::string refused = "Error: unknown flag: --version\n" + (builder ? "" : usagePart(leafHelp));
    struct Case {
      std::vector<std::string> words;
      int status;
      std::string out, err;
    } cases[] = {
        {{"--version"}, 0, line, ""},
        {{"--version", "-v"}, 0, line, ""},
        {{"--version=true"}, 0, line, ""},
        {{"--version=false"}, 0, rootHelp, ""},
        // Help asked for wins over the version.
        {{"--version", "--help"}, 0, rootHelp, ""},
        // Beside a command it is as unknown as any root-only flag.
        {{leaf, "r", "--version"}, 1, "", refused},
        {{"--version", leaf, "r"}, 1, "", refused},
    };
    // --version=false switches the flag off, leaving the handler-less root to show its help.
    // --version with -v still prints only the version line.
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.words));
      auto tree = makeTree(builder);
      const auto o = tree->run(c.words);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.out, c.out);
      EXPECT_EQ(o.err, c.err);
      EXPECT_FALSE(tree->seen.ran);
    }
  }

  // A tree without a version has no such flag and no version line.
  Command root({"prog", "p", "Prog.", 0, nullptr});
  // An empty versionLine means no version flag is added and help opens with the description.
  EXPECT_EQ(root.versionLine(), "");
  EXPECT_TRUE(execute(root, {"--help"}).out.starts_with("Prog.\n"));
  const auto o = execute(root, {"--version"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: unknown flag: --version\n")) << o.err;
}

// Returns the path of a shell, or empty when it is not installed.
std::string shell(const std::string& name) {
  // Looks only in /usr/bin, then /bin, which matches the fixed PATH the shells get below.
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return "";
}

kolv::testing::RunOptions shellOptions(const kolv::testing::TempDir& dir) {
  // A fixed PATH and HOME in the temporary directory keep the user's shell startup and setup out
  // of the runs; stdin is empty.
  return {.cwd = dir.path(), .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}}, .stdinText = {}};
}

TEST(Completion, ShellAndArgumentChecks) {
  RepoTree tree;
  const std::string usage = usagePart(tree.run({"completion", "--help"}).out);
  auto o = tree.run({"completion"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: accepts 1 arg(s), received 0\n" + usage);
  // A wrong shell name is the handler's own error, so no usage follows, unlike the argument-count
  // error above.
  o = tree.run({"completion", "powershell"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: unsupported shell \"powershell\": choose bash, zsh or fish\n");
}

TEST(Completion, BashCompletesCommandsAndFlags) {
  const std::string bash = shell("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  kolv::testing::TempDir dir;
  for (const bool builder : {false, true}) {
    auto tree = makeTree(builder);
    const auto o = tree->run({"completion", "bash"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Both scripts go into one directory; each case picks its script by the first word.
    kolv::testing::writeFile(dir / (builder ? "builder.bash" : "repo.bash"), o.out);
  }

  // Loads the script, then completes the last of the given words the way bash does on <TAB>.
  const std::string driver = R"(
    source "$1"; shift
    fn=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}"
  )";
  // want is COMPREPLY, one entry per line. Since printf prints its format once even with no
  // arguments, a lone newline means no candidates.
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"kolv-repo", "cr"}, "create-repo\n"},
      {{"kolv-repo", "sign-repo", "--n"}, "--name\n"},
      {{"kolv-repo", "-v", "sign-repo", "a", "--"}, "--help\n--name\n--verbose\n"},
      {{"kolv-repo", "create-repo", "-"}, "--help\n-h\n--verbose\n-v\n"},
      {{"kolv-repo", ""},
       "add-to-repo\ncompletion\ncreate-repo\ngenerate-key\nhelp\nlist\nremove-from-repo\nsign-repo\nverify\n"},
      {{"kolv-repo", "verify", "r", "--"}, "--help\n--key\n--name\n--verbose\n"},
      {{"kolv-repo", "list", "--j"}, "--json\n"},
      {{"kolv-repo", "--verbose", "a"}, "add-to-repo\n"},
      {{"kolv-repo", "completion", "z"}, "zsh\n"},
      {{"kolv-repo", "help", "si"}, "sign-repo\n"},
      // --version is offered at the root alone.
      {{"kolv-repo", "--v"}, "--verbose\n--version\n"},
      {{"kolv-repo", "--ver"}, "--verbose\n--version\n"},
      {{"kolv-builder", "--vers"}, "--version\n"},
      {{"kolv-builder", "build", "--vers"}, "\n"},
      // A text flag's value is left to file completion; after it, flags again.
      {{"kolv-builder", "build", "-t", "-"}, "\n"},
      {{"kolv-builder", "build", "--output", "x", "--no"}, "--no-clean\n"},
      {{"kolv-builder", "clean", "--t"}, "\n"},
      // check and its flags, and build's --check, come from the tree like every other word.
      {{"kolv-builder", "ch"}, "check\n"},
      {{"kolv-builder", "check", "p", "--"}, "--help\n--json\n--package\n--verbose\n"},
      {{"kolv-builder", "build", "p", "--ch"}, "--check\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // The word after the driver becomes $0, so the script path is $1. The driver shifts it away,
    // so COMP_WORDS starts with the program name and ends with the word being completed.
    std::vector<std::string> argv{bash,
                                  "--norc",
                                  "--noprofile",
                                  "-c",
                                  driver,
                                  "bash",
                                  dir / (c.words.front() == "kolv-repo" ? "repo.bash" : "builder.bash")};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto r = kolv::testing::run(argv, shellOptions(dir));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Empty stderr also shows that the generated script loaded without warnings.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.want);
  }
}

TEST(Completion, ZshAndFishAcceptTheirScripts) {
  kolv::testing::TempDir dir;
  // GTEST_SKIP returns from the whole test, so one missing shell skips the rest of the loop.
  for (const std::string name : {"zsh", "fish"}) {
    SCOPED_TRACE(name);
    const std::string path = shell(name);
    if (path.empty()) GTEST_SKIP() << name << " is not installed";
    // The builder's help texts hold an apostrophe, which the quoting must survive.
    BuilderTree builder;
    const auto o = builder.run({"completion", name});
    ASSERT_EQ(o.status, 0) << o.err;
    kolv::testing::writeFile(dir / ("script." + name), o.out);
    // -n makes the shell read the script without running it, so exit 0 with empty stderr means it
    // parses.
    const auto r = kolv::testing::run({path, "-n", dir / ("script." + name)}, shellOptions(dir));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Completion, FishCompletesCommandsAndFlags) {
  const std::string fish = shell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  kolv::testing::TempDir dir;
  RepoTree tree;
  kolv::testing::writeFile(dir / "repo.fish", tree.run({"completion", "fish"}).out);
  // complete -C prints each candidate with a tab and its description when one exists. The shell
  // names offered by completion carry none, and the last case expects no output at all.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"kolv-repo cr", "create-repo\tCreate a repository\n"},
      {"kolv-repo sign-repo --n",
       "--name\tRepository name the signature is bound to (defaults to the directory name)\n"},
      {"kolv-repo -v completion f", "fish\n"},
      {"kolv-repo --vers", "--version\tPrint the version of kolv-repo\n"},
      {"kolv-repo create-repo --vers", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // fish receives the script path and the line as $argv[1] and $argv[2].
    const auto r = kolv::testing::run(
        {fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", dir / "repo.fish", c.line},
        shellOptions(dir));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace kolv::cli
