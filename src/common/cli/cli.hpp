// The command-line layer both programs share: a tree of commands with persistent and local flags,
// exact positional counts, help and shell completion. Programs declare their tree and hand control to
// Execute; handlers get the parsed values through an Invocation. The parser itself lives in one source
// file (execute.cpp) so that no other file pays for compiling it.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/global/error.hpp"

namespace kolv::cli {

class Command;

// What a handler sees of one parsed command line.
class Invocation {
 public:
  // The command that runs, for its name and path ("kolv-repo create-repo").
  const Command& command() const { return *command_; }
  const std::vector<std::string>& args() const { return args_; }

  // Reads a flag from the command's complete flag set (its own plus the persistent ones of its
  // ancestors); a name outside that set is an error.
  Result<bool> GetBool(const std::string& name) const;
  Result<std::string> GetString(const std::string& name) const;
  // Whether the flag was on the command line, so that a value given as the default (--x=false) can
  // be told from no value at all.
  bool IsGiven(const std::string& name) const { return given_.contains(name); }

 private:
  friend class Command;
  const Command* command_ = nullptr;
  std::vector<std::string> args_;
  std::map<std::string, bool> bools_;
  std::map<std::string, std::string> strings_;
  std::set<std::string> given_;
};

// A handler's error is printed as "Error: <message>" on standard error and makes Execute return 1.
// Handlers that end the process themselves simply return success.
using Handler = std::function<Status(const Invocation&)>;

// CommandSpec::args value for a command that takes any number of positional arguments.
inline constexpr int kAnyArgs = -1;

struct CommandSpec {
  std::string use;     // "create-repo [path]": the first word is the command's name
  std::string short_;  // one-line description shown in command lists
  std::string long_;   // shown at the top of the command's help; short_ when empty
  int args = 0;        // exact number of positional arguments, or kAnyArgs
  Handler handler;     // none for the root: a command without one prints its help
  int minArgs = 0;     // with args kAnyArgs: the fewest positional arguments accepted
};

class Command {
 public:
  struct Flag {
    std::string name;       // long form without dashes: "verbose"
    std::string shortName;  // one character without the dash, or empty
    std::string help;
    bool isBool = true;
    // Accepted by the declaring command and every command below it, before or after their names;
    // otherwise by the declaring command only.
    bool persistent = false;
  };

  explicit Command(CommandSpec definition);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const CommandSpec& definition() const { return definition_; }
  // Returns the names from the root down to this command, joined by spaces.
  std::string path() const;
  const Command* parent() const { return parent_; }
  // Returns the children in alphabetical order.
  std::vector<const Command*> children() const;
  // Returns the child called `name`, or null.
  const Command* child(const std::string& name) const;
  Command* child(const std::string& name);
  // The words shell completion offers for the positional arguments; file names when empty.
  const std::vector<std::string>& validArgs() const { return validArgs_; }

  // Adds a child and returns it, so that its own flags and children can be declared.
  Command& AddCommand(CommandSpec definition);
  // Replaces the handler given at construction, such as with a stand-in that only records what it
  // was called with (tests watch the programs' real trees parse this way).
  void SetHandler(Handler handler) { definition_.handler = std::move(handler); }

  // Declares a boolean flag (default false) or a text flag (default empty), persistent or local (see
  // Flag). A local flag given together with a subcommand is refused like an undefined flag. An empty
  // `shortName` means no short form.
  void AddBoolFlag(const std::string& name, const std::string& shortName, const std::string& help,
                   bool persistent = false);
  void AddStringFlag(const std::string& name, const std::string& shortName, const std::string& help,
                     bool persistent = false);

  // The flags declared on this command itself.
  const std::vector<Flag>& flags() const { return flags_; }
  // Returns the flags this command accepts: its own and the persistent ones of its ancestors, sorted by
  // name. The built-in -h/--help is not among them.
  std::vector<Flag> allFlags() const;

  // Gives the root its version. The root then takes a flag --version, alone or with its own flags but
  // never beside a subcommand, that prints versionLine(); the same line opens the root's help. The flag
  // is built in, like -h/--help: help's flag tables leave it out, completion offers it.
  void SetVersion(std::string version);
  // Returns "<name> <version>", or empty when no version is set.
  std::string versionLine() const;
  // Returns the built-in --version flag on a root that has a version.
  std::optional<Flag> versionFlag() const;
  // Returns what the parser accepts besides -h/--help: allFlags() and, on a root with a version, the
  // built-in --version, sorted by name.
  std::vector<Flag> acceptedFlags() const;

  // When set on a command, no usage text follows an error of it or of any command below it (the
  // error message itself is still printed).
  void SilenceUsage(bool silence) { silenceUsage_ = silence; }
  // Whether this command or one of its ancestors silences the usage text.
  bool usageSilenced() const;

  // Parses argv (program name at argv[0]; the root's own name is used in messages), runs the selected
  // handler and returns the exit status: 0 on success and after help, 1 after any error. Help goes to
  // `out`, errors and usage to `err`. Call on the root only; it first adds the built-in `help` and
  // `completion` commands unless the tree has its own.
  int Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
  // The same on standard output and standard error.
  int Execute(int argc, const char* const* argv);

 private:
  // The commands Execute serves itself rather than through a handler.
  enum class Builtin { None, Help, Completion };

  void addFlag(Flag flag);
  void addBuiltins();
  // Runs a parsed command line; the parser has already been left when this is called.
  int run(const Command& command, Invocation invocation, std::ostream& out, std::ostream& err) const;

  CommandSpec definition_;
  std::string name_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<std::string> validArgs_;
  std::string version_;
  bool silenceUsage_ = false;
  Builtin builtin_ = Builtin::None;
};

}  // namespace kolv::cli
