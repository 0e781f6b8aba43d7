// The core application object: owns the block store and the current source,
// takes commands from the shell and reports through events.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/profiles.h"
#include "app/request.h"
#include "base/context.h"
#include "base/tasks.h"
#include "remote/fs.h"
#include "stream/store.h"

namespace tovali::app {

// True for a magnet link or a path ending in ".torrent".
bool torrentSource(std::string_view text);

class App {
 public:
  // Migrates the earlier name's settings, creates the cache folders and the
  // block store, starts the loopback server and the background prunes.
  static Result<std::unique_ptr<App>> New(EventSink sink, const std::string& cache_root,
                                          const std::string& home, const std::string& ffmpeg);
  ~App();

  // Takes one command text from the shell. Never blocks: the frequent
  // playback commands are answered inline, the rest run in tasks of their own.
  void Handle(std::string_view text);

  // Shuts the core down: ends pending work, then closes the store and the
  // current source.
  void Close();

  const std::string& cache() const { return cache_; }
  const std::string& home() const { return home_; }
  const std::string& ffmpeg() const { return ffmpeg_; }
  stream::Store& store() { return *Store_; }

  // Where the settings file and the SSH known-hosts file live.
  std::string settings_path() const;
  std::string known_hosts_path() const;

 private:
  App() = default;

  void handle(const request& r);
  void metrics(const request& r);
  void status(const std::string& text);
  // Reports an error unless it is the end of a superseded or closed scope.
  void failure(const Error& error);
  void failure(const Status& status) {
    if (!status) failure(status.error());
  }

  // Switches.
  void preload_switch(bool enabled);
  void previews_switch(bool enabled);

  // Sources and saved profiles.
  void profile();
  void connect(remote::Config settings);
  void local(const std::string& text);
  void openHTTP(remote::Config settings);
  void openTorrent(const std::string& text);
  std::pair<ContextPtr, std::uint64_t> begin_open(Clock::duration timeout);
  // Makes `source` current (with `settings` unless it is a local folder).
  // Called with `mu` held through `lock`; returns with it released.
  void switch_source(std::unique_lock<std::mutex>& lock, remote::FSPtr source,
                     const std::optional<remote::Config>& settings);
  Status save(const remote::Config& settings);

  // Browsing and file operations.
  void browse(const std::string& folder);
  std::optional<std::pair<remote::FSPtr, remote::Entry>> find(const std::string& path);
  void move(const std::string& from, std::string destination);
  void play(const std::string& path);
  void download(const std::string& path, const std::string& destination);
  std::string listing_cache_path(remote::FS& source, const std::string& folder) const;
  static std::optional<std::vector<remote::Entry>> read_listing_cache(const std::string& file);

  // Starts a task counted by tasks_, bound to the app's lifetime.
  void go(std::function<void()> fn);
  void run_guarded(const std::function<void()>& fn);
  // Removes what writes cut short by a crash left in the program's folders.
  void remove_stale_temporaries();

  EventSink Emit;
  std::unique_ptr<stream::Store> Store_;
  std::string home_;
  std::string cache_;
  std::string ffmpeg_;

  std::unique_ptr<ProfileStore> profiles_;  // holds profileMu for the settings file

  std::mutex mu;  // the main lock; never held across I/O
  remote::FSPtr fs;                     // guarded by mu
  remote::Config config;                // guarded by mu
  std::string path;                     // guarded by mu
  std::vector<remote::Entry> entries;   // guarded by mu
  std::uint64_t generation = 0;         // guarded by mu
  std::uint64_t connection = 0;         // guarded by mu
  CancelFunc openCancel;                // guarded by mu
  CancelFunc cancel;                    // guarded by mu: the running listing
  CancelFunc thumbCancel;               // guarded by mu
  CancelFunc preloadCancel;             // guarded by mu
  bool preload = true;                  // guarded by mu
  bool previews = true;                 // guarded by mu
  bool preparing = false;               // guarded by mu
  bool browseSuspended = false;         // guarded by mu
  std::optional<Clock::time_point> lastTrafficTime;  // guarded by mu
  std::int64_t lastTrafficBytes = 0;    // guarded by mu
  std::uint64_t playSerial = 0;         // guarded by mu

  std::atomic<bool> playing{false};
  std::atomic<std::int64_t> bufferBits{0};
  std::atomic<std::uint64_t> cacheWrites{0};
  std::atomic<std::int32_t> seekBusy{0};

  SlotQueue downloads{2};
  SlotQueue mediaSlots{2};

  // Every task the app starts; Close ends their scope and waits for them.
  ContextPtr ctx_;
  CancelFunc stop_;
  WaitGroup tasks_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovali::app
