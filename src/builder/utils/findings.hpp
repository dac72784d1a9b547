// What the check reports: one finding per mistake, each naming the file and key it concerns, what is
// wrong and what to do, and the two forms it is printed in, text lines and one JSON document.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kolv::builder::utils {

enum class Severity {
  Error,    // the build fails, or the package is refused by a repository
  Warning,  // the result is probably not what was meant
};

// Each text is shown as it is held: whoever puts a raw value (a name from an archive, a value of the
// recipe) into one escapes or quotes it there, once.
struct Finding {
  Severity severity = Severity::Error;
  // Relative to the package directory (KOLVBUILD.toml, a script), or an entry of the package file.
  std::string file;
  // The dotted key ("package.name", "install.script", a table's name); empty for the file as a whole.
  std::string key;
  std::string message;  // what is wrong
  std::string hint;     // what to do; may be empty
};

struct FindingCounts {
  std::size_t errors = 0;
  std::size_t warnings = 0;
};

FindingCounts CountFindings(const std::vector<Finding>& findings);

// Returns one line per finding, "<severity>: <file>: <key>: <message>; <hint>", without the key part
// when the key is empty and without "; <hint>" when there is none. A character that does not print,
// which an unescaped raw value may still hold, is escaped in both forms alike, so that a finding stays
// on one line and the two forms agree.
std::string FormatFindingLines(const std::vector<Finding>& findings);

// Returns {"path", "findings": [{"severity", "file", "key", "message", "hint"}], "errors", "warnings"}
// indented by two spaces and ending in a line feed, the findings' texts as FormatFindingLines shows
// them. Bytes of the path that are not UTF-8 become U+FFFD.
std::string FormatFindingJson(const std::string& path, const std::vector<Finding>& findings);

}  // namespace kolv::builder::utils
