// Drives tovali-headless as a child process: commands go to its standard
// input, events come back one JSON object per line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace tovali::testing {

class Headless {
 public:
  // Starts the program with `args` and extra environment entries ("NAME=value").
  explicit Headless(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Headless();

  void send(const nlohmann::json& command);
  void send_text(const std::string& line);
  // The next event, or nothing when none arrives within `timeout`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips events until one of `type` arrives; the skipped ones are kept in `skipped`.
  std::optional<nlohmann::json> until(const std::string& type,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends standard input and waits for the exit status (-1 on timeout).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the program wrote on standard error so far (after finish: all of it).
  std::string errors();
  // The program's process, for what /proc tells of it.
  pid_t pid() const { return pid_; }

  std::vector<nlohmann::json> skipped;

 private:
  bool fill(std::chrono::milliseconds timeout);
  void drain_errors();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  std::string errors_;
  int status_ = -1;
};

// Small helpers for the end-to-end tests.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
// The "type" of each event, in order.
std::vector<std::string> types(const std::vector<nlohmann::json>& events);

// The most memory the process has had resident so far (VmHWM), in bytes; -1
// when it cannot be read.
long long peak_resident_bytes(pid_t pid);

// The width and height of a picture as ffprobe decodes it; {0, 0} when it does not decode.
std::pair<int, int> picture_size(const std::string& path);

// Runs the program to its end without input; returns the exit status and
// fills `errors` with its standard error.
int run_headless(const std::vector<std::string>& args, std::string& errors,
                 const std::vector<std::string>& env = {});

}  // namespace tovali::testing
