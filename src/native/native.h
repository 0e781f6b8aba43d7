// The core's side of the bridge to the shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovali::native {

// Encodes the event as compact JSON and passes it to the shell. An event that
// cannot be encoded (a number that is not finite) is dropped.
void Emit(const json::Json& event);

// Installs the command handler called by tovali_action; an empty function
// drops commands.
void SetHandler(std::function<void(std::string_view)> handler);

// Starts the shell's application loop with the start-up values; returns when it ends.
void Run(const std::string& open, const std::string& smoke, const std::string& report,
         const std::string& snapshot);

}  // namespace tovali::native
