// The program's entry: options, data folders, ffmpeg, the core, then the
// shell's loop on the main thread.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/locations.h"
#include "base/descriptors.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/paths.h"
#include "native/native.h"

int main(int argc, char** argv) {
  // Writes to a peer that went away must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The HTTP servers size their connection caps by the descriptor limit.
  tovali::RaiseDescriptorLimit();
  // Every fetched block is a 256 KiB buffer. Left to the default, malloc maps
  // and unmaps each one, and the page faults and TLB flushes that follow
  // halve the cold streaming speed; from the heap they are reused.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Blocks are allocated by fetch workers and freed by other threads; with an
  // arena per thread the freed memory piles up where nobody reuses it.
  ::mallopt(M_ARENA_MAX, 2);

  std::string open, smoke, report, snapshot, data_dir;
  tovali::FlagSet flags(argc > 0 ? tovali::paths::Base(argv[0]) : "tovali");
  flags.AddString("open", "Open a local file, folder, HTTP video URL, or magnet link", &open);
  flags.AddString("smoke", "Run playback smoke test with a local video or through the HTTP URL dialog", &smoke);
  flags.AddString("report", "Smoke test report path", &report);
  flags.AddString("snapshot", "Window snapshot path", &snapshot);
  flags.AddString("data-dir", "Override cache/profile directory for isolated testing", &data_dir);
  tovali::ParseOrExit(flags, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (!smoke.empty()) ::setenv("TOVALI_DEBUG", "1", 1);

  std::string home = tovali::app::HomeFolder();
  std::string cache_root = tovali::app::CacheFolder(home);
  if (!data_dir.empty()) {
    if (auto made = tovali::files::MakeDirs(data_dir, 0700); !made) {
      std::cerr << made.error().Text() << std::endl;
      return 1;
    }
    home = cache_root = data_dir;
  }

  auto app = tovali::app::App::Create(tovali::native::Emit, cache_root, home, tovali::app::FfmpegBeside(tovali::app::ExecutablePath()));
  if (!app) {
    std::cerr << app.error().Text() << std::endl;
    return 1;
  }
  tovali::app::App* core = app->get();
  tovali::native::SetHandler([core](std::string_view text) { core->Handle(text); });
  tovali::native::Run(open, smoke, report, snapshot);
  tovali::native::SetHandler(nullptr);
  core->Close();
  return 0;
}
