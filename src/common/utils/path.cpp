/*
 * Lexical path operations on text alone. cleanPath splits on "/", keeps a stack of elements and
 * rebuilds the path from it. The other functions build on cleanPath or on appendChild's
 * single-slash join.
 */
#include "common/utils/path.hpp"

#include <vector>

namespace kolv::utils {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The `<=` lets a trailing "/" yield a final empty part, which is skipped; the loop ends on the
  // part with no slash after it. For example, "a//b/../c" keeps a, b, pops b for "..", then keeps
  // c, giving "a/c".
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      // A ".." after a kept ".." must stay, so "../.." keeps both. At the root it is dropped, so
      // "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  // Only a relative path that cancels out, such as "a/..", ends empty here, and it becomes ".".
  return out.empty() ? "." : out;
}

void appendChild(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  appendChild(path, name);
  return path;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (const std::string_view element : elements) {
    if (!element.empty()) appendChild(joined, element);
  }
  return joined.empty() ? "" : cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" cleans "/" to "/" rather than cleaning "" to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isWithin(std::string_view base, std::string_view path) {
  if (base == "/") return path.starts_with('/');
  // Once the equality test fails, a path that starts with `base` is longer, so the index is in
  // range. The "/" check rejects "/ab" under base "/a".
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  return cleanPath(std::string(base) + "/" + std::string(path));
}

}  // namespace kolv::utils
