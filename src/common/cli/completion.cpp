// Completion scripts for bash, zsh and fish. All three share one shape, so that they behave alike: a
// walk over the words before the cursor that follows subcommand names and steps over the values of
// text flags, then a table from the command reached to what can be typed next. Every text taken
// from the tree is quoted for the target shell, since help texts hold apostrophes and brackets.
#include "common/cli/completion.hpp"

#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace kolv::cli {
namespace {

// What the scripts need of one command.
struct Entry {
  std::string path;
  struct Word {
    std::string text, help;
  };
  std::vector<Word> subcommands;        // empty for a leaf
  std::vector<Command::Flag> declared;  // the flags the command accepts, help included
  std::vector<Word> flags;              // every spelling of those flags
  std::vector<std::string> valueFlags;  // spellings of the flags that take the next word as value
  std::vector<std::string> validArgs;
};

void collect(const Command& command, std::vector<Entry>& entries) {
  Entry e;
  e.path = command.path();
  for (const Command* c : command.children()) e.subcommands.push_back({c->name(), c->definition().short_});
  e.declared = command.acceptedFlags();
  e.declared.insert(e.declared.begin(), {"help", "h", "Show help for " + command.name(), true, false});
  for (const auto& f : e.declared) {
    e.flags.push_back({"--" + f.name, f.help});
    if (!f.isBool) e.valueFlags.push_back("--" + f.name);
    if (!f.shortName.empty()) {
      e.flags.push_back({"-" + f.shortName, f.help});
      if (!f.isBool) e.valueFlags.push_back("-" + f.shortName);
    }
  }
  e.validArgs = command.validArgs();
  entries.push_back(std::move(e));
  for (const Command* c : command.children()) collect(*c, entries);
}

// Returns `name` with every character that cannot be part of a shell function name replaced by '_'.
std::string identifier(std::string_view name) {
  std::string id;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id += keep ? c : '_';
  }
  return id;
}

// Single-quotes `text` for bash and zsh: a quote closes the string, is escaped and reopens it.
std::string shQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c == '\n' ? ' ' : c;
    }
  }
  return quoted + "'";
}

// Single-quotes `text` for fish, where a backslash escapes a quote or a backslash inside quotes.
std::string fishQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c == '\n' ? ' ' : c;
  }
  return quoted + "'";
}

// Escapes the colon that separates a word from its description in zsh's completion entries.
std::string zshWord(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == ':' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Appends `word` to `list`, after `separator` unless the list is empty. (Built with appends rather than
// `"literal" + std::string&&`, on which g++ 12 at -O3 reports a false -Wrestrict.)
void appendJoined(std::string& list, std::string_view separator, std::string_view word) {
  if (!list.empty()) list += separator;
  list += word;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) appendJoined(joined, " ", w);
  return joined;
}

std::vector<std::string> texts(const std::vector<Entry::Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Returns the case arms that follow subcommands and mark flag values, as `pattern) action ;;` lines
// for bash and zsh. zsh wants the pattern in parentheses.
std::string walkArms(const std::vector<Entry>& entries, bool zsh) {
  std::string arms;
  for (const auto& e : entries) {
    for (const auto& sub : e.subcommands) {
      arms += fmt::format("      {}{}) cmd={} ;;\n", zsh ? "(" : "", shQuote(e.path + ":" + sub.text),
                          shQuote(e.path + " " + sub.text));
    }
    if (!e.valueFlags.empty()) {
      std::string pattern;
      for (const auto& f : e.valueFlags) appendJoined(pattern, " | ", shQuote(e.path + ":" + f));
      arms += fmt::format("      {}{}) skip=1 ;;\n", zsh ? "(" : "", pattern);
    }
  }
  return arms;
}

std::string bashScript(const Command& root, const std::vector<Entry>& entries) {
  const std::string fn = fmt::format("_{}_complete", identifier(root.name()));
  std::string flagArms, wordArms;
  for (const auto& e : entries) {
    flagArms += fmt::format("      {}) candidates={} ;;\n", shQuote(e.path), shQuote(joinWords(texts(e.flags))));
    const auto words = e.subcommands.empty() ? e.validArgs : texts(e.subcommands);
    if (!words.empty())
      wordArms += fmt::format("      {}) candidates={} ;;\n", shQuote(e.path), shQuote(joinWords(words)));
  }
  return fmt::format(
      R"(# bash completion for {name}. Load it with:  source <({name} completion bash)
{fn}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" cmd={root} skip=0 word i candidates=''
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    if ((skip)); then
      skip=0
      continue
    fi
    case "${{cmd}}:${{word}}" in
{walk}    esac
  done
  # The word is the value of a text flag: leave it to the default completion.
  ((skip)) && return 0
  if [[ "${{cur}}" == -* ]]; then
    case "${{cmd}}" in
{flags}    esac
  else
    case "${{cmd}}" in
{words}    esac
  fi
  [[ -n "${{candidates}}" ]] && mapfile -t COMPREPLY < <(compgen -W "${{candidates}}" -- "${{cur}}")
  return 0
}}
complete -o default -F {fn} {name}
)",
      fmt::arg("name", root.name()), fmt::arg("fn", fn), fmt::arg("root", shQuote(root.name())),
      fmt::arg("walk", walkArms(entries, false)), fmt::arg("flags", flagArms), fmt::arg("words", wordArms));
}

std::string zshEntries(const std::vector<Entry::Word>& words) {
  std::string out;
  for (const auto& w : words) appendJoined(out, " ", shQuote(zshWord(w.text) + ":" + w.help));
  return out;
}

std::string zshScript(const Command& root, const std::vector<Entry>& entries) {
  const std::string fn = fmt::format("_{}_complete", identifier(root.name()));
  std::string flagArms, wordArms;
  for (const auto& e : entries) {
    flagArms += fmt::format("      ({}) entries=({}) ;;\n", shQuote(e.path), zshEntries(e.flags));
    if (!e.subcommands.empty()) {
      wordArms += fmt::format("      ({}) entries=({}) ;;\n", shQuote(e.path), zshEntries(e.subcommands));
    } else if (!e.validArgs.empty()) {
      std::string list;
      for (const auto& v : e.validArgs) appendJoined(list, " ", shQuote(zshWord(v)));
      wordArms += fmt::format("      ({}) entries=({}) ;;\n", shQuote(e.path), list);
    }
  }
  return fmt::format(
      R"(#compdef {name}
# zsh completion for {name}. Load it with:  source <({name} completion zsh)
# or save it as _{name} in a directory of $fpath.

{fn}() {{
  local cmd={root} skip=0 word i
  local -a entries
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if ((skip)); then
      skip=0
      continue
    fi
    case "${{cmd}}:${{word}}" in
{walk}    esac
  done
  if ((skip)); then
    _files
    return
  fi
  if [[ ${{words[CURRENT]}} == -* ]]; then
    case "${{cmd}}" in
{flags}    esac
    _describe -t flags 'flag' entries
    return
  fi
  case "${{cmd}}" in
{words}  esac
  if ((${{#entries}})); then
    _describe -t commands 'command' entries
  else
    _files
  fi
}}

if [[ ${{funcstack[1]}} == _{name} ]]; then
  {fn} "$@"
else
  compdef {fn} {name}
fi
)",
      fmt::arg("name", root.name()), fmt::arg("fn", fn), fmt::arg("root", shQuote(root.name())),
      fmt::arg("walk", walkArms(entries, true)), fmt::arg("flags", flagArms), fmt::arg("words", wordArms));
}

std::string fishScript(const Command& root, const std::vector<Entry>& entries) {
  const std::string id = fmt::format("__{}", identifier(root.name()));
  std::string walk, completions;
  for (const auto& e : entries) {
    for (const auto& sub : e.subcommands) {
      walk += fmt::format("            case {}\n                set cmd {}\n", fishQuote(e.path + ":" + sub.text),
                          fishQuote(e.path + " " + sub.text));
    }
    if (!e.valueFlags.empty()) {
      std::string patterns;
      for (const auto& f : e.valueFlags) patterns += fmt::format(" {}", fishQuote(e.path + ":" + f));
      walk += fmt::format("            case{}\n                set skip 1\n", patterns);
    }

    const std::string prefix =
        fmt::format("complete -c {} -n {}", fishQuote(root.name()), fishQuote(id + "_at " + fishQuote(e.path)));
    if (!e.subcommands.empty() || !e.validArgs.empty()) completions += prefix + " -f\n";
    for (const auto& sub : e.subcommands) {
      completions += fmt::format("{} -a {} -d {}\n", prefix, fishQuote(sub.text), fishQuote(sub.help));
    }
    for (const auto& v : e.validArgs) completions += fmt::format("{} -a {}\n", prefix, fishQuote(v));
    for (const auto& f : e.declared) {
      const std::string shortForm = f.shortName.empty() ? "" : " -s " + fishQuote(f.shortName);
      completions += fmt::format("{}{} -l {}{} -d {}\n", prefix, shortForm, fishQuote(f.name), f.isBool ? "" : " -r",
                                 fishQuote(f.help));
    }
  }
  return fmt::format(
      R"(# fish completion for {name}. Load it with:  {name} completion fish | source

# Prints the path of the command the words before the cursor select.
function {id}_command
    set -l cmd {root}
    set -l skip 0
    set -l tokens (commandline -opc)
    set -e tokens[1]
    for word in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch "$cmd:$word"
{walk}        end
    end
    echo $cmd
end

function {id}_at --argument-names want
    test (string join ' ' ({id}_command)) = "$want"
end

{completions})",
      fmt::arg("name", root.name()), fmt::arg("id", id), fmt::arg("root", fishQuote(root.name())),
      fmt::arg("walk", walk), fmt::arg("completions", completions));
}

}  // namespace

Result<std::string> completionScript(const Command& root, std::string_view shell) {
  std::vector<Entry> entries;
  collect(root, entries);
  if (shell == "bash") return bashScript(root, entries);
  if (shell == "zsh") return zshScript(root, entries);
  if (shell == "fish") return fishScript(root, entries);
  return failf("unsupported shell \"{}\": choose bash, zsh or fish", shell);
}

}  // namespace kolv::cli
