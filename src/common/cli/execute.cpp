// The parser behind Command::Execute, and the only file that includes CLI11. It mirrors the command
// tree as CLI11 apps, lets CLI11 split the words, then applies our own rules: exact positional counts,
// local flags refused beside a subcommand, boolean values, and our wording for every error. CLI11
// reports help and errors by throwing; one function turns that into a value at each call into it.
#include "common/cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <variant>

#include "common/cli/help.hpp"
#include "common/utils/quote.hpp"

namespace kolv::cli {
namespace {

// Appended to the words CLI11 would misread, and stripped again from every word read back:
// "--target=", which it takes as "--target" alone with the next word as the value, "[a,b]", which it
// splits into a list of two arguments, and "++", which to it ends a subcommand.
constexpr std::string_view kMark = "\x1f(as typed)";

std::string mark(std::string word) {
  const bool emptyValue = word.starts_with("--") && word.size() > 3 && word.find('=') == word.size() - 1;
  const bool bracketed = word.size() > 1 && word.front() == '[' && word.back() == ']';
  if (emptyValue || bracketed || word == "++") word += kMark;
  return word;
}

std::string unmark(std::string word) {
  if (word.ends_with(kMark)) word.resize(word.size() - kMark.size());
  return word;
}

bool isFlagWord(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

Result<bool> parseBool(const std::string& flag, const std::string& value) {
  std::string lower = value;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return failf("invalid value {} for flag --{}: want true or false", utils::quote(value), flag);
}

// How a call into CLI11 stopped short, with the library's own message.
struct Cli11Stop {
  enum class Kind {
    Help,          // -h or --help
    Extras,        // a word nobody took
    MissingValue,  // a text flag was the last word, with nothing left to be its value
    Usage,         // any other command-line error
    Refused,       // not about the command line: CLI11 refused the tree, such as two flags sharing a name
  };
  Kind kind;
  std::string message;
};

// Runs `call`, a call into CLI11, and returns how it stopped, if it did. The only catch in our code.
template <class Call>
std::optional<Cli11Stop> callCli11(Call&& call) {
  using Kind = Cli11Stop::Kind;
  try {
    std::forward<Call>(call)();
  } catch (const CLI::CallForHelp& e) {
    return Cli11Stop{Kind::Help, e.what()};
  } catch (const CLI::ExtrasError& e) {
    return Cli11Stop{Kind::Extras, e.what()};
  } catch (const CLI::ArgumentMismatch& e) {
    return Cli11Stop{Kind::MissingValue, e.what()};
  } catch (const CLI::ParseError& e) {
    return Cli11Stop{Kind::Usage, e.what()};
  } catch (const CLI::Error& e) {
    return Cli11Stop{Kind::Refused, e.what()};
  }
  return std::nullopt;
}

// One command of the tree and the CLI11 app that stands for it.
struct Node {
  const Command* command = nullptr;
  CLI::App* app = nullptr;
  CLI::Option* positional = nullptr;
  // Every flag the command accepts, with the option declared for it on this app.
  std::vector<std::pair<Command::Flag, CLI::Option*>> options;
};

// What the parser found: the command to run and the values it will see.
struct Parsed {
  const Command* command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> strings;
  std::set<std::string> given;
};

class Parser {
 public:
  // The root app alone; its constructor refuses nothing.
  explicit Parser(const Command& root) : app_(root.definition().long_, root.name()) {}

  // Mirrors the tree under `root` as CLI11 apps. Returns what stopped CLI11 if it refused the tree.
  std::optional<Cli11Stop> build(const Command& root);

  // Parses the words after the program name. Help and errors are written here and come back as the
  // exit status.
  std::variant<Parsed, int> parse(std::vector<std::string> words, std::ostream& out, std::ostream& err);

 private:
  void add(const Command& command, CLI::App& app);
  // Returns the nodes of the commands named on the command line, the root first.
  std::vector<const Node*> chain() const;
  int usageError(const Command& command, const std::string& message, std::ostream& err) const;
  int unknownCommand(const std::string& word, const Command& parent, std::ostream& err) const;

  CLI::App app_;
  std::map<const CLI::App*, Node> nodes_;
  std::vector<std::string> words_;
};

std::optional<Cli11Stop> Parser::build(const Command& root) {
  return callCli11([&] { add(root, app_); });
}

void Parser::add(const Command& command, CLI::App& app) {
  Node& node = nodes_[&app];
  node.command = &command;
  node.app = &app;
  app.set_help_flag("-h,--help", "Show help for " + command.name());
  // At most one subcommand per level, so that in "build a clean" the word "clean" is an argument.
  app.require_subcommand(0, 1);
  if (command.definition().handler || command.definition().args != 0) {
    // All words go into one list and we check the count ourselves, with our own message.
    node.positional = app.add_option("args", "")
                          ->expected(0, std::numeric_limits<int>::max())
                          ->allow_extra_args(true)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  for (const auto& flag : command.acceptedFlags()) {
    std::string names = "--" + flag.name;
    if (!flag.shortName.empty()) names = "-" + flag.shortName + "," + names;
    CLI::Option* option = flag.isBool ? app.add_flag(names, flag.help) : app.add_option(names, flag.help);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    node.options.emplace_back(flag, option);
  }
  for (const Command* child : command.children()) {
    add(*child, *app.add_subcommand(child->name(), child->definition().short_));
  }
}

std::vector<const Node*> Parser::chain() const {
  std::vector<const Node*> nodes{&nodes_.at(&app_)};
  for (;;) {
    const auto subs = nodes.back()->app->get_subcommands();
    if (subs.empty()) return nodes;
    nodes.push_back(&nodes_.at(subs.front()));
  }
}

int Parser::unknownCommand(const std::string& word, const Command& parent, std::ostream& err) const {
  err << "Error: " << unknownCommandMessage(word, parent) << "\n" << runHelpLine(parent) << "\n";
  return 1;
}

int Parser::usageError(const Command& command, const std::string& message, std::ostream& err) const {
  err << "Error: " << message << "\n";
  if (!command.usageSilenced()) err << usageText(command);
  return 1;
}

// Returns how the command line spelled `flag`, for messages; the long form when no word matches.
std::string spelling(const std::vector<std::string>& words, const Command::Flag& flag) {
  for (const auto& w : words) {
    if (w == "--" + flag.name || w.starts_with("--" + flag.name + "=")) return "--" + flag.name;
    if (!flag.shortName.empty() && w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(flag.shortName) != w.npos) {
      return "-" + flag.shortName;
    }
  }
  return "--" + flag.name;
}

std::variant<Parsed, int> Parser::parse(std::vector<std::string> words, std::ostream& out, std::ostream& err) {
  // Everything after "--" is an argument of the command. We split the words there ourselves: CLI11
  // would leave a subcommand at a "--" once its argument list holds a word.
  std::vector<std::string> afterDashes;
  if (auto dashes = std::ranges::find(words, "--"); dashes != words.end()) {
    afterDashes.assign(dashes + 1, words.end());
    words.erase(dashes, words.end());
  }
  words_ = words;
  for (auto& w : words) w = mark(std::move(w));
  std::ranges::reverse(words);  // CLI11 takes the words last first
  if (const auto stop = callCli11([&] { app_.parse(words); })) {
    switch (stop->kind) {
      case Cli11Stop::Kind::Help: out << helpText(*chain().back()->command); return 0;
      case Cli11Stop::Kind::Extras:
        // An unknown flag, or a command name that does not exist.
        for (const Node* node : chain()) {
          const auto extras = node->app->remaining(false);
          if (extras.empty()) continue;
          const std::string word = unmark(extras.front());
          if (isFlagWord(word)) return usageError(*node->command, "unknown flag: " + word, err);
          return unknownCommand(word, *node->command, err);
        }
        return usageError(*chain().back()->command, "unexpected arguments", err);
      case Cli11Stop::Kind::MissingValue: {
        // The flag is the last word before any "--".
        const std::string flag = words_.empty() ? std::string("a flag") : words_.back();
        return usageError(*chain().back()->command, "flag needs a value: " + flag, err);
      }
      case Cli11Stop::Kind::Usage: return usageError(*chain().back()->command, stop->message, err);
      case Cli11Stop::Kind::Refused: err << "Error: " << stop->message << "\n"; return 1;
    }
  }

  const auto nodes = chain();
  const Node& leaf = *nodes.back();
  const Command& command = *leaf.command;

  // A local flag belongs to its command alone: beside a subcommand it is as unknown as any other.
  for (const Node* node : nodes) {
    if (node == &leaf) break;
    for (const auto& [flag, option] : node->options) {
      if (!flag.persistent && option->count() > 0) {
        return usageError(command, "unknown flag: " + spelling(words_, flag), err);
      }
    }
  }

  Parsed parsed{.command = &command, .args = {}, .bools = {}, .strings = {}, .given = {}};
  for (const auto& [flag, option] : leaf.options) {
    // A persistent flag may be given at several levels; the one nearest the command wins.
    std::string value;
    bool given = false;
    for (const Node* node : nodes) {
      for (const auto& [f, o] : node->options) {
        if (f.name == flag.name && o->count() > 0) {
          value = unmark(o->results().back());
          given = true;
        }
      }
    }
    if (given) parsed.given.insert(flag.name);
    if (!flag.isBool) {
      parsed.strings[flag.name] = value;
      continue;
    }
    auto on = given ? parseBool(flag.name, value) : Result<bool>(false);
    if (!on) return usageError(command, on.error().message(), err);
    parsed.bools[flag.name] = *on;
  }
  if (leaf.positional != nullptr) {
    for (const auto& w : leaf.positional->results()) parsed.args.push_back(unmark(w));
    std::ranges::move(afterDashes, std::back_inserter(parsed.args));
  } else if (!afterDashes.empty()) {
    return unknownCommand(afterDashes.front(), command, err);
  }
  const int want = command.definition().args;
  const int got = static_cast<int>(parsed.args.size());
  if (want != kAnyArgs && want != got) {
    return usageError(command, fmt::format("accepts {} arg(s), received {}", want, got), err);
  }
  if (const int least = command.definition().minArgs; want == kAnyArgs && got < least) {
    return usageError(command, fmt::format("requires at least {} arg(s), received {}", least, got), err);
  }
  return parsed;
}

}  // namespace

int Command::Execute(int argc, const char* const* argv) { return Execute(argc, argv, std::cout, std::cerr); }

int Command::Execute(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  addBuiltins();
  std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  Parser parser(*this);
  if (const auto refused = parser.build(*this)) {
    err << "Error: " << refused->message << "\n";
    return 1;
  }
  auto result = parser.parse(std::move(words), out, err);
  if (const int* status = std::get_if<int>(&result)) return *status;
  auto& parsed = std::get<Parsed>(result);
  Invocation invocation;
  invocation.command_ = parsed.command;
  invocation.args_ = std::move(parsed.args);
  invocation.bools_ = std::move(parsed.bools);
  invocation.strings_ = std::move(parsed.strings);
  invocation.given_ = std::move(parsed.given);
  return run(*parsed.command, std::move(invocation), out, err);
}

}  // namespace kolv::cli
