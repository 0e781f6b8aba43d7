// The stdio bridge of tovali-headless: one JSON command per line on standard
// input, one JSON event per line on standard output. It drives the core for
// tests, benchmarks and scripts in place of the desktop shell.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "native/bridge.h"

namespace {
std::mutex output_mu;  // keeps each event on a line of its own, in emission order
}

extern "C" void tovali_emit(const char* event) {
  if (!event || !nlohmann::json::accept(event)) return;
  std::lock_guard lock(output_mu);
  std::fputs(event, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

extern "C" void tovali_run(const char* open, const char*, const char*, const char*) {
  // Like the shell, an -open value is handed to the core as a "local" command.
  if (open && *open) {
    std::string command = nlohmann::json{{"action", "local"}, {"path", open}}.dump();
    tovali_action(command.c_str());
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    tovali_action(line.c_str());
  }
}
