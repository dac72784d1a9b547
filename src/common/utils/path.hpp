// Lexical path handling: paths are joined with "/" and cleaned without consulting the disk, so
// symbolic links are never resolved here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kolv::utils {

// Cleans a path lexically: repeated "/" become one, "." elements go, ".." removes the element before
// it (and is dropped at the root), a trailing "/" goes; an empty result becomes ".".
std::string cleanPath(std::string_view path);

// Returns "<dir>/<name>" as text, without cleaning: a `dir` that already ends in "/" (the root) gets
// no second one, and an empty `dir` gives `name` alone.
std::string childPath(std::string_view dir, std::string_view name);

// Appends "/<name>" to `path` in place as childPath joins them.
void appendChild(std::string& path, std::string_view name);

// Joins the non-empty elements as childPath does and cleans the result; all elements empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);

// Returns everything before the last "/", cleaned ("." when there is none).
std::string dirName(std::string_view path);

// Returns the last element of a path after trailing slashes are dropped ("/" for the root, "." for "").
std::string baseName(std::string_view path);

// Whether the clean absolute `path` is `base` or lies below it, judged on the text alone.
bool isWithin(std::string_view base, std::string_view path);

// Returns `path` cleaned if it is absolute, else `base` and `path` joined and cleaned.
std::string ResolvePath(std::string_view base, std::string_view path);

}  // namespace kolv::utils
