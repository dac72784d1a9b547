// The command tree itself: names, flags, the built-in commands and what runs once the parser has
// chosen a command. Parsing is in execute.cpp, texts in help.cpp and completion.cpp.
#include "common/cli/cli.hpp"

#include <algorithm>
#include <cassert>
#include <ostream>
#include <utility>

#include "common/cli/completion.hpp"
#include "common/cli/help.hpp"

namespace kolv::cli {

// Looks up the value the parser stored for this boolean flag; a name that is neither declared on
// the command nor persistent on an ancestor gives an error naming the command's path, not false.
Result<bool> Invocation::GetBool(const std::string& name) const {
  if (auto it = bools_.find(name); it != bools_.end()) return it->second;
  return failf("no boolean flag --{} on {}", name, command_->path());
}

// A text flag that the command accepts but that was not given is stored as an empty string, so it
// is found here with the value "".
Result<std::string> Invocation::GetString(const std::string& name) const {
  if (auto it = strings_.find(name); it != strings_.end()) return it->second;
  return failf("no text flag --{} on {}", name, command_->path());
}

Command::Command(CommandSpec definition) : definition_(std::move(definition)) {
  // The name is the first word of `use`: "help [command]" gives "help", and a `use` with no space
  // is taken whole.
  name_ = definition_.use.substr(0, definition_.use.find(' '));
  // Help output can then rely on a long text even when only the short one was written.
  if (definition_.long_.empty()) definition_.long_ = definition_.short_;
  assert(!name_.empty() && "a command needs a name");
  assert(definition_.args >= kAnyArgs);
  // A minimum count only makes sense when the count is otherwise free; an exact `args` already
  // fixes it.
  assert(definition_.minArgs == 0 || definition_.args == kAnyArgs);
}

Command::~Command() = default;

// Recurses to the root, so a leaf two levels down reads "root group leaf".
std::string Command::path() const { return parent_ ? parent_->path() + " " + name_ : name_; }

std::vector<const Command*> Command::children() const {
  std::vector<const Command*> sorted;
  for (const auto& c : children_) sorted.push_back(c.get());
  // Sorted by name so that help and completion list children the same way, whatever order they
  // were added in.
  std::ranges::sort(sorted, {}, &Command::name_);
  return sorted;
}

const Command* Command::child(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

// Reuses the const lookup. Casting the const away is allowed because this overload only runs on a
// non-const Command.
Command* Command::child(const std::string& name) { return const_cast<Command*>(std::as_const(*this).child(name)); }

Command& Command::AddCommand(CommandSpec definition) {
  auto& added = children_.emplace_back(std::make_unique<Command>(std::move(definition)));
  // `child` returns the first match, so if an earlier sibling has the same name it is found
  // instead and the assertion fails.
  assert(child(added->name_) == added.get() && "two commands of one parent share a name");
  added->parent_ = this;
  return *added;
}

void Command::AddBoolFlag(const std::string& name, const std::string& shortName, const std::string& help,
                          bool persistent) {
  addFlag(Flag{name, shortName, help, true, persistent});
}

void Command::AddStringFlag(const std::string& name, const std::string& shortName, const std::string& help,
                            bool persistent) {
  addFlag(Flag{name, shortName, help, false, persistent});
}

void Command::addFlag(Flag flag) {
  // -h and --help belong to every command; other clashes are caught by the parser when it is built.
  assert(flag.name.size() > 1 && flag.name.front() != '-' && flag.name != "help");
  assert(flag.shortName.size() <= 1 && flag.shortName != "h" && flag.shortName != "-");
  flags_.push_back(std::move(flag));
}

std::vector<Command::Flag> Command::allFlags() const {
  // Own flags come first, then the persistent flags of each ancestor, nearest first, before the
  // sort by name.
  std::vector<Flag> all = flags_;
  for (const Command* up = parent_; up != nullptr; up = up->parent_) {
    for (const auto& f : up->flags_) {
      if (f.persistent) all.push_back(f);
    }
  }
  std::ranges::sort(all, {}, &Flag::name);
  return all;
}

void Command::SetVersion(std::string version) {
  assert(parent_ == nullptr && "only the root has a version");
  // The version flag is made up in versionFlag, so a declared flag named "version" would clash
  // with it.
  assert(std::ranges::none_of(flags_, [](const Flag& f) { return f.name == "version"; }));
  version_ = std::move(version);
}

std::string Command::versionLine() const { return version_.empty() ? std::string() : name_ + " " + version_; }

std::optional<Command::Flag> Command::versionFlag() const {
  // Only the root gets --version, and only after SetVersion gave it a non-empty version.
  if (parent_ != nullptr || version_.empty()) return std::nullopt;
  return Flag{"version", "", "Print the version of " + name_, true, false};
}

std::vector<Command::Flag> Command::acceptedFlags() const {
  std::vector<Flag> accepted = allFlags();
  if (auto version = versionFlag()) {
    accepted.push_back(std::move(*version));
    // Sorting again keeps the list in name order, as allFlags returns it.
    std::ranges::sort(accepted, {}, &Flag::name);
  }
  return accepted;
}

// Silencing usage on a command also silences it for every command below it.
bool Command::usageSilenced() const { return silenceUsage_ || (parent_ && parent_->usageSilenced()); }

void Command::addBuiltins() {
  Command* help = nullptr;
  // A command named "help" that the program already defines is left in place.
  if (child("help") == nullptr) {
    help = &AddCommand({
        .use = "help [command]",
        .short_ = "Show help for a command",
        .long_ = "Show the help text of the named command, or of " + name_ + " itself when none is named.",
        .args = kAnyArgs,
        .handler = {},
    });
    help->builtin_ = Builtin::Help;
  }
  if (child("completion") == nullptr) {
    auto& completion = AddCommand({
        .use = "completion [bash|zsh|fish]",
        .short_ = "Print a shell completion script",
        .long_ = "Print the completion script of " + name_ +
                 " for the named shell (bash, zsh or fish).\n"
                 "Load it into a running bash with:  source <(" +
                 name_ + " completion bash)",
        .args = 1,
        .handler = {},
    });
    completion.builtin_ = Builtin::Completion;
    completion.validArgs_ = {"bash", "zsh", "fish"};
  }
  // Help's argument words are filled after both built-ins exist, so they include "help" and
  // "completion". They are filled only when help was just added, so a second Execute does not list
  // them twice.
  if (help != nullptr) {
    for (const Command* c : children()) help->validArgs_.push_back(c->name_);
  }
}

int Command::run(const Command& command, Invocation invocation, std::ostream& out, std::ostream& err) const {
  // The parser gives --version to the root alone; asked for, it replaces whatever the root would do.
  if (const auto flag = command.versionFlag()) {
    // A failed lookup counts the same as not asked.
    if (const auto asked = invocation.GetBool(flag->name); asked && *asked) {
      out << command.versionLine() << "\n";
      return 0;
    }
  }
  switch (command.builtin_) {
    case Builtin::Help: {
      // Walk down from the root: "help add-to-repo" shows add-to-repo's help.
      const Command* topic = this;
      for (const auto& word : invocation.args()) {
        const Command* next = topic->child(word);
        if (next == nullptr) {
          err << "Error: " << unknownCommandMessage(word, *topic) << "\n" << runHelpLine(*topic) << "\n";
          return 1;
        }
        topic = next;
      }
      out << helpText(*topic);
      return 0;
    }
    case Builtin::Completion: {
      // front() has a word because the parser enforces exactly one argument for completion.
      auto script = completionScript(*this, invocation.args().front());
      if (!script) {
        err << "Error: " << script.error().message() << "\n";
        return 1;
      }
      out << *script;
      return 0;
    }
    case Builtin::None: break;
  }
  // A command with no handler, such as a pure group, prints its own help and succeeds.
  if (!command.definition_.handler) {
    out << helpText(command);
    return 0;
  }
  // Handler errors get no usage text: by then the command line was well formed, and the message
  // is about the work, not about how the command was called.
  if (auto status = command.definition_.handler(invocation); !status) {
    err << "Error: " << status.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kolv::cli
