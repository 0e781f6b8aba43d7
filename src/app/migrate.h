// Start-up migration from the program's earlier name (Bramel).
#pragma once

#include <string>

#include "base/error.h"

namespace tovali::app {

// Moves .bramel.json and .bramel_known_hosts in `home` to their new names
// (never replacing an existing file) and returns the cache folder to use:
// <cache_root>/Tovali, or an existing <cache_root>/Bramel folder when the
// former does not exist yet.
[[nodiscard]] Result<std::string> MigrateBramel(const std::string& cache_root, const std::string& home);

}  // namespace tovali::app
