// Writes a table as TOML text in one fixed form, so that equal tables always give equal bytes:
// tables in byte order of their names, plain entries before sub-tables, literal strings in single
// quotes unless they need escapes.
#pragma once

#include <string>
#include <string_view>

#include "common/config/value.hpp"

namespace kolv::config {

// Returns the TOML text of `table`. Top-level plain entries come first, then one "[name]" section
// per sub-table, each preceded by an empty line unless it starts the file.
std::string tomlText(const Table& table);

// Returns a key as written: bare when it is made of ASCII letters, digits, "_" and "-", otherwise
// quoted like a string.
std::string tomlKey(std::string_view key);

// Returns a string value as written: in single quotes, or in double quotes with escapes when it
// holds a single quote, a line break or a control character other than tab.
std::string tomlString(std::string_view value);

}  // namespace kolv::config
