// The command-line layer both programs share: a tree of commands with persistent and local flags,
// exact positional counts, help and shell completion, over CLI11. Programs declare their tree and
// hand control to Execute; handlers get the parsed values through an Invocation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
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
  // ancestors); an undeclared name is an error.
  Result<bool> GetBool(const std::string& name) const;
  Result<std::string> GetString(const std::string& name) const;

 private:
  friend class Command;
  const Command* command_ = nullptr;
  std::vector<std::string> args_;
  std::map<std::string, bool> bools_;
  std::map<std::string, std::string> strings_;
};

// A handler's error goes to the parser, which prints "Error: <message>" on standard error and makes
// the program exit with status 1. Handlers that end the process themselves simply return success.
using Handler = std::function<Status(const Invocation&)>;

struct CommandSpec {
  std::string use;    // "create-repo [path]": the first word is the command's name
  std::string short_;  // one-line description shown in command lists
  std::string long_;   // shown at the top of the command's help; short_ when empty
  int args = 0;        // exact number of positional arguments
  Handler handler;     // none for the root
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return name_; }
  const CommandSpec& spec() const { return spec_; }
  // The names from the root down to this command, joined by spaces.
  std::string path() const;
  const Command* parent() const { return parent_; }
  // Children in alphabetical order.
  std::vector<const Command*> children() const;

  Command& AddCommand(CommandSpec spec);

  // Boolean and text flags. A persistent flag is accepted by this command and all below it, before
  // or after the subcommand's name; a local flag only by this command itself (a local flag on the
  // root is refused beside a subcommand). An empty `shortName` means no short form.
  void AddBoolFlag(const std::string& name, const std::string& shortName, const std::string& help,
                   bool persistent = false);
  void AddStringFlag(const std::string& name, const std::string& shortName, const std::string& help,
                     bool persistent = false);

  // When set on the root, the usage text is not printed after an error (error messages still are).
  void SilenceUsage(bool silence) { silenceUsage_ = silence; }

  // Parses argv (program name at argv[0]), runs the selected handler and returns the exit status:
  // 0 on success and after help, 1 after any error. Also serves the built-in `help` and
  // `completion [bash|zsh|fish]` commands and -h/--help on every command.
  int Execute(int argc, const char* const* argv);

  struct Flag {
    std::string name, shortName, help;
    bool isBool = true;
    bool persistent = false;
  };
  const std::vector<Flag>& flags() const { return flags_; }

 private:
  CommandSpec spec_;
  std::string name_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  bool silenceUsage_ = false;
};

}  // namespace kolv::cli
