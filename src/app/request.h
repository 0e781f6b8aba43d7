// One command from the shell, decoded strictly: a key of the wrong JSON type
// rejects the whole command; missing keys leave their zero value; unknown
// keys are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/entry.h"

namespace tovali::app {

struct Request {
  std::uint64_t query = 0;
  std::string action;
  std::string path;
  std::string destination;
  remote::Config config;
  bool enabled = false;
  std::vector<std::string> paths;
  double buffered = 0;
  bool playing = false;
  std::string session;
  double position = 0;
  double duration = 0;
  int direction = 0;
  bool loaded = false;
};

// A command naming a path, file or server with a NUL byte in it; its error's
// text is the sentence for the user.
struct NulInCommand {};

// Decodes one command. The error's text says why the command was refused
// without quoting it, since commands carry passwords; a NulInCommand error
// is meant for the user, any other only for the developer's log.
[[nodiscard]] Result<Request> DecodeRequest(std::string_view text);

}  // namespace tovali::app
