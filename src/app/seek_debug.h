// Diagnostics of seek previews and scene search, on standard error when
// TOVALI_DEBUG is set: why a point failed, what length a file was given.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

namespace tovali::app {

inline bool SeekDebugging() {
  const char* debug = std::getenv("TOVALI_DEBUG");
  return debug && *debug;
}

inline void SeekDebug(const std::string& line) {
  if (SeekDebugging()) std::cerr << line << std::endl;
}

}  // namespace tovali::app
