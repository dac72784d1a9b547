// How deeply a TOML text nests, measured before any parser sees it. The TOML parser, the store's key
// lower-casing and the writer all walk nested tables and arrays recursively, so a document nested tens
// of thousands of levels deep (one long dotted key is enough) would exhaust the stack. The scan is a
// flat loop over the bytes that knows just enough TOML to count levels: the four kinds of string,
// comments, dotted keys with quoted parts, table headers, inline tables and arrays.
#pragma once

#include <cstddef>
#include <string_view>

namespace kolv::config {

// Returns how many levels deep `text` nests as written. Each part of a key, in a table header, a
// key/value line or an inline table, is one level; so is each array, the one an array-of-tables header
// makes included: "a.b = [1]" and "[[a.b]]" are 3 levels deep, "[a.b]" and "a = {b = 1}" are 2. A
// header may also step into the last table of an array of tables, so the parsed tree is at most twice
// as deep as this. Scanning stops at the first level deeper than `stopAbove`, and returns that level.
// Text that is not TOML is measured as far as it reads like TOML; the parser reports what is wrong.
std::size_t TomlNestingDepth(std::string_view text, std::size_t stopAbove);

}  // namespace kolv::config
