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

// The error's text is the decoder's description, for the developer's log.
Result<request> decode_request(std::string_view text);

}  // namespace tovali::app
