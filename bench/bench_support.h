// What the benchmarks share: timing, the ffmpeg and ffprobe runs they make
// their videos with and compare against, and starting the other programs
// they measure. Programs whose output only matters when they fail start
// through the test fixtures' SpawnLogged (spawn_logged.h); the torrent
// seeder is the swarm tests' Seeder (seeder.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "spawn_logged.h"

namespace tovali::bench {

using Clock = std::chrono::steady_clock;

// Seconds from `since` until now.
double Seconds(Clock::time_point since);

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

// The values that were measured, the failed runs left out.
std::vector<double> Present(const std::vector<std::optional<double>>& values);

// Runs `command` through /bin/sh; true when it exited with 0.
bool Shell(const std::string& command);

// Whether `path` is a file with at least one byte in it: a video made by an
// earlier run is kept.
bool NonEmpty(const std::string& path);

// Seconds `args` ran (args[0] looked up on PATH), with no input and its output
// discarded; none when it failed or outlived `limit`, then it is killed.
std::optional<double> TimedRun(const std::vector<std::string>& args, Clock::duration limit);

// The duration ffprobe reads from `path`, in seconds; none when it cannot.
std::optional<double> ProbeDuration(const std::string& path);

// The overall bit rate ffprobe reads from `path`, in bits per second; none when it cannot.
std::optional<double> ProbeBitRate(const std::string& path);

}  // namespace tovali::bench
