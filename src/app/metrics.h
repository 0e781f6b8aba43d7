// The transfer rate reported to the shell with every "metrics" command.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context.h"

namespace tovali::app {

// MiB per second read from sources between the previous sample and now; 0
// without a previous sample or when no time has passed.
double TransferRate(std::optional<Clock::time_point> previous_time, std::int64_t previous_bytes,
                     Clock::time_point now, std::int64_t bytes);

}  // namespace tovali::app
