// Child processes bound to a Context: standard input is never connected,
// standard output is captured into a bounded buffer or discarded, standard
// error is captured where asked. When the context ends the process is
// killed and reaped, and the run fails with the context's error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"

namespace tovali {

struct ProcessOptions {
  // args[0] is the executable's path; it is not looked up on PATH.
  std::vector<std::string> args;
  // Start through "/usr/bin/nice -n 10" so the run yields to playback.
  bool low_priority = false;
  // Capture standard output up to `stdout_limit` bytes; past it the run is
  // killed and fails with `stdout_overflow` (for example "media metadata too large").
  bool capture_stdout = false;
  std::size_t stdout_limit = 0;
  std::string stdout_overflow = "output too large";
  // Capture standard error; bytes past `stderr_limit` are dropped.
  bool capture_stderr = false;
  std::size_t stderr_limit = 4 << 20;
};

struct ProcessRun {
  // Fails for a start failure ("fork/exec <path>: <reason>"), a non-zero
  // exit ("exit status N"), a signal ("signal: killed"), an overflow, or the
  // context's end.
  Status status;
  std::string out;
  std::string err;
};

ProcessRun RunProcess(const ContextPtr& ctx, const ProcessOptions& options);

}  // namespace tovali
