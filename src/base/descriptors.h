// The number of descriptors this process may open (RLIMIT_NOFILE).
#pragma once

#include <cstddef>

namespace tovali {

// Raises the soft limit to the hard one. Desktops start programs with a soft
// limit of 1024, which a player, its sources, torrent peers, ffmpeg's pipes
// and two HTTP servers can use up; the hard limit is the one the system
// grants. Call it at start, before anything sizes itself by the limit.
void RaiseDescriptorLimit();

// The soft limit now, at most what a size_t holds.
std::size_t DescriptorLimit();

}  // namespace tovali
