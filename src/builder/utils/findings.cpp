/*
 * Turns findings into error and warning counts, text lines and one JSON document; both forms pass
 * every text through escapeUnprintable, and the JSON takes its totals from CountFindings.
 */
#include "builder/utils/findings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/utils/quote.hpp"

namespace kolv::builder::utils {

namespace {

// Any severity other than Error prints as "warning".
const char* severityName(Severity severity) { return severity == Severity::Error ? "error" : "warning"; }

}  // namespace

FindingCounts CountFindings(const std::vector<Finding>& findings) {
  FindingCounts counts;
  for (const Finding& finding : findings) {
    if (finding.severity == Severity::Error) {
      ++counts.errors;
    } else {
      ++counts.warnings;
    }
  }
  return counts;
}

std::string FormatFindingLines(const std::vector<Finding>& findings) {
  using kolv::utils::escapeUnprintable;
  std::string text;
  for (const Finding& f : findings) {
    text += fmt::format("{}: {}: ", severityName(f.severity), escapeUnprintable(f.file));
    // An empty key or hint leaves out both its text and its separator, so a line never shows an
    // empty field.
    if (!f.key.empty()) text += escapeUnprintable(f.key) + ": ";
    text += escapeUnprintable(f.message);
    if (!f.hint.empty()) text += "; " + escapeUnprintable(f.hint);
    text += '\n';
  }
  return text;
}

std::string FormatFindingJson(const std::string& path, const std::vector<Finding>& findings) {
  // Keys in the order a reader expects them, not sorted.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    using kolv::utils::escapeUnprintable;
    // Unlike the text lines, every object carries all five keys, empty texts included.
    list.push_back({{"severity", severityName(f.severity)},
                    {"file", escapeUnprintable(f.file)},
                    {"key", escapeUnprintable(f.key)},
                    {"message", escapeUnprintable(f.message)},
                    {"hint", escapeUnprintable(f.hint)}});
  }
  const FindingCounts counts = CountFindings(findings);
  const nlohmann::ordered_json document = {
      {"path", path}, {"findings", std::move(list)}, {"errors", counts.errors}, {"warnings", counts.warnings}};
  // Indents by two spaces, leaves non-ASCII characters unescaped and replaces invalid UTF-8 with
  // U+FFFD instead of throwing.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kolv::builder::utils
