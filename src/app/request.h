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

struct request {
  std::uint64_t Query = 0;
  std::string Action;
  std::string Path;
  std::string Destination;
  remote::Config Config;
  bool Enabled = false;
  std::vector<std::string> Paths;
  double Buffered = 0;
  bool Playing = false;
  std::string Session;
  double Position = 0;
  double Duration = 0;
  int Direction = 0;
  bool Loaded = false;
};

// A command naming a path, file or server with a NUL byte in it; its error's
// text is the sentence for the user.
struct NulInCommand {};

// Decodes one command. The error's text says why the command was refused
// without quoting it, since commands carry passwords; a NulInCommand error
// is meant for the user, any other only for the developer's log.
Result<request> decode_request(std::string_view text);

}  // namespace tovali::app
