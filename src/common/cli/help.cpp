// Help and usage texts, built from the command tree alone so that they read the same whichever way
// they are asked for (-h, --help, the help command, a bare command, or after an error).
#include "common/cli/help.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/utils/quote.hpp"

namespace kolv::cli {
namespace {

// Appends rows of two columns, the second one aligned across the rows.
void appendTable(std::string& text, const std::vector<std::pair<std::string, std::string>>& rows) {
  // Pads every left cell to the widest one: with left cells "ab" and "abcd" the width is 4, so the
  // first row prints as "  ab    <right>".
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  for (const auto& [left, right] : rows) {
    text += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
}

std::pair<std::string, std::string> flagRow(const Command::Flag& flag) {
  // Four spaces stand in for a one-letter "-x, " so long names line up whether or not a flag has a
  // short name.
  std::string left = flag.shortName.empty() ? "    " : "-" + flag.shortName + ", ";
  left += "--" + flag.name;
  // Only non-boolean flags take a value, so only they show the placeholder.
  if (!flag.isBool) left += " <value>";
  return {std::move(left), flag.help};
}

}  // namespace

std::string helpText(const Command& command) {
  // The version line is empty except on a root with a version, and then no blank line is added.
  std::string text = command.versionLine();
  if (!text.empty()) text += "\n";
  return text + command.definition().long_ + "\n\n" + usageText(command);
}

std::string usageText(const Command& command) {
  const auto children = command.children();
  std::string text = "Usage:\n";
  // A runnable command or a leaf gets its own usage line; its operands are whatever follows the
  // first space of `use`, so "build <dir>" under path "kolv build" prints "  kolv build <dir>
  // [flags]".
  if (command.definition().handler || children.empty()) {
    const std::string_view use = command.definition().use;
    const auto space = use.find(' ');
    const std::string_view operands = space == std::string_view::npos ? "" : use.substr(space);
    text += fmt::format("  {}{} [flags]\n", command.path(), operands);
  }
  if (!children.empty()) text += fmt::format("  {} <command> [flags]\n", command.path());

  if (!children.empty()) {
    text += "\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command* c : children) rows.emplace_back(c->name(), c->definition().short_);
    appendTable(text, rows);
  }

  // The help flag is always listed among the command's own flags, although it is not one of
  // flags().
  std::vector<std::pair<std::string, std::string>> own{{"-h, --help", "Show help for " + command.name()}};
  std::vector<std::pair<std::string, std::string>> global;
  const auto& ownFlags = command.flags();
  for (const auto& flag : command.allFlags()) {
    // allFlags is matched to the command's own flags by long name; anything not matched is
    // inherited and goes under global.
    const bool isOwn = std::ranges::any_of(ownFlags, [&](const auto& f) { return f.name == flag.name; });
    (isOwn ? own : global).push_back(flagRow(flag));
  }
  // Sorting from "--" on orders by long name, ignoring any short prefix; the global rows keep
  // allFlags' order.
  std::ranges::sort(own, [](const auto& a, const auto& b) {
    return a.first.substr(a.first.find("--")) < b.first.substr(b.first.find("--"));
  });
  text += "\nFlags:\n";
  appendTable(text, own);
  if (!global.empty()) {
    text += "\nGlobal flags:\n";
    appendTable(text, global);
  }

  if (!children.empty()) {
    text += fmt::format("\nRun '{} <command> --help' for the help of a command.\n", command.path());
  }
  return text;
}

std::string unknownCommandMessage(const std::string& word, const Command& parent) {
  return fmt::format("unknown command {} for {}", utils::quote(word), utils::quote(parent.path()));
}

std::string runHelpLine(const Command& command) { return fmt::format("Run '{} --help' for usage.", command.path()); }

}  // namespace kolv::cli
