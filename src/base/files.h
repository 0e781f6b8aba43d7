// File writes that are never seen half done, and renames that never replace.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace tovali::files {

// Writes `data` to a temporary named `temp_prefix` + random suffix in the
// target's folder (the prefix should begin with "."), sets `mode`, flushes
// it and renames it over `path`. The temporary is removed on failure.
[[nodiscard]] Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                    std::string_view temp_prefix);

// The sentence for a name that is taken, shared by every operation that
// never replaces a file.
Error DestinationExists();

// Renames `from` to `to`, failing with the "exists" kind instead of replacing
// a file that is already at `to`.
[[nodiscard]] Status RenameExclusive(const std::string& from, const std::string& to);

// Creates `path` and its missing parents with `mode`.
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// The file's first `max_bytes` bytes, or all of it when it is shorter. A
// caller with a size limit asks for one byte more to tell a file of exactly
// the limit from a longer one.
[[nodiscard]] Result<std::string> ReadPrefix(const std::string& path, std::size_t max_bytes);

// True for a regular file holding at least one byte: a finished output of a
// tool that may leave an empty file behind when it fails.
bool NonEmptyFile(const std::string& path);

// Removes the regular files in `folder` whose names begin with one of
// `prefixes` and that were last written longer than `age` ago: temporaries
// that a crash or a kill left behind. A writer still at work touches its
// temporary far more often than that. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& folder,
                             std::initializer_list<std::string_view> prefixes,
                             std::chrono::seconds age);

}  // namespace tovali::files
