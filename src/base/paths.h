// Slash-separated path handling: cleaning and joining with "." and ".."
// resolved and doubled or trailing "/" removed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovali::paths {

// The shortest equivalent path: "a//b/./c/.." is "a/b"; "" is "."; ".." above
// the root of an absolute path stays at "/".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elements);
// The last element ("." for "", "/" for "/").
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
bool IsAbsolute(std::string_view path);

// Fails when the text holds a NUL byte: no file name can, and every system
// call would silently take the text as ending there.
[[nodiscard]] Status RefuseNul(std::string_view text);

}  // namespace tovali::paths
