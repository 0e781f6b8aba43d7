/*
 * Paths are handled purely as text, without touching the file system, so links are not resolved.
 * Join and Dir hand their results to Clean, which splits on slashes and keeps a stack of elements;
 * Base only trims and cuts.
 */
#include "base/paths.h"

#include <vector>

namespace tovali::paths {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes the size itself: a trailing slash yields one last empty part, which is
  // skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // "/a/../../b" gives "/b": the first ".." removes "a", the second finds nothing and is
      // dropped at the root. In a relative path it is kept, so "../../x" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto element : elements) {
    // Skipping empties also keeps a leading "" from turning a relative path into an absolute one.
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" and not ".".
  return Clean(path.substr(0, slash + 1));
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Status RefuseNul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return Fail("Paths and names cannot contain NUL characters");
}

}  // namespace tovali::paths
