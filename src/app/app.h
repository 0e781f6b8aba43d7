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
bool TorrentSource(std::string_view text);

class App {
 public:
  // Migrates the earlier name's settings, creates the cache folders and the
  // block store, starts the loopback server and the background prunes.
  [[nodiscard]] static Result<std::unique_ptr<App>> New(EventSink sink, const std::string& cache_root,
                                          const std::string& home, const std::string& ffmpeg);
  ~App();

  // Takes one command text from the shell. Never blocks: the frequent
  // playback commands are answered inline, the rest run in tasks of their own.
  void Handle(std::string_view text);

  // Shuts the core down: ends pending work, then closes the store and the
  // current source.
  void Close();

  const std::string& Cache() const { return cache_; }
  const std::string& Home() const { return home_; }
  const std::string& Ffmpeg() const { return ffmpeg_; }
  stream::Store& Store() { return *store_; }

  // Where the settings file and the SSH known-hosts file live.
  std::string SettingsPath() const;
  std::string KnownHostsPath() const;

 private:
  App() = default;

  void Handle(const Request& r);
  void Metrics(const Request& r);
  void ShowStatus(const std::string& text);
  // Reports an error unless it is the end of a superseded or closed scope.
  void Failure(const Error& error);
  void Failure(const Status& status) {
    if (!status) Failure(status.error());
  }

  // Switches.
  void PreloadSwitch(bool enabled);
  void PreviewsSwitch(bool enabled);

  // Sources and saved profiles.
  void Profile();
  void Connect(remote::Config settings);
  void Local(const std::string& text);
  void OpenHttp(remote::Config settings);
  void OpenTorrent(const std::string& text);
  std::pair<ContextPtr, std::uint64_t> BeginOpen(Clock::duration timeout);
  // Makes `source` current (with `settings` unless it is a local folder).
  // Called with `mu_` held through `lock`; returns with it released.
  void SwitchSource(std::unique_lock<std::mutex>& lock, remote::FSPtr source,
                     const std::optional<remote::Config>& settings);
  [[nodiscard]] Status Save(const remote::Config& settings);

  // Browsing and file operations.
  void Browse(const std::string& folder);
  std::optional<std::pair<remote::FSPtr, remote::Entry>> Find(const std::string& path);
  void Move(const std::string& from, std::string destination);
  void Play(const std::string& path);
  void Download(const std::string& path, const std::string& destination);
  // Copies the entry to a new file at `destination`; the caller holds a download slot.
  [[nodiscard]] Status CopyEntry(const remote::FSPtr& source, const remote::Entry& entry,
                   const std::string& destination);
  std::string ListingCachePath(remote::FS& source, const std::string& folder) const;
  static std::optional<std::vector<remote::Entry>> ReadListingCache(const std::string& file);

  // Starts a task counted by tasks_, bound to the app's lifetime.
  void Go(std::function<void()> fn);
  void RunGuarded(const std::function<void()>& fn);
  // Removes what writes cut short by a crash left in the program's folders.
  void RemoveStaleTemporaries();

  EventSink emit_;
  std::unique_ptr<stream::Store> store_;
  std::string home_;
  std::string cache_;
  std::string ffmpeg_;

  std::unique_ptr<ProfileStore> profiles_;  // serialises the settings file

  std::mutex mu_;  // the main lock; never held across I/O
  remote::FSPtr fs_;                     // guarded by mu_
  remote::Config config_;                // guarded by mu_
  std::string path_;                     // guarded by mu_
  std::vector<remote::Entry> entries_;   // guarded by mu_
  std::uint64_t generation_ = 0;         // guarded by mu_
  std::uint64_t connection_ = 0;         // guarded by mu_
  CancelFunc open_cancel_;                // guarded by mu_
  CancelFunc cancel_;                    // guarded by mu_: the running listing
  CancelFunc thumb_cancel_;               // guarded by mu_
  CancelFunc preload_cancel_;             // guarded by mu_
  bool preload_ = true;                  // guarded by mu_
  bool previews_ = true;                 // guarded by mu_
  bool preparing_ = false;               // guarded by mu_
  bool browse_suspended_ = false;         // guarded by mu_
  std::optional<Clock::time_point> last_traffic_time_;  // guarded by mu_
  std::int64_t last_traffic_bytes_ = 0;    // guarded by mu_
  std::uint64_t play_serial_ = 0;         // guarded by mu_

  std::atomic<bool> playing_{false};
  std::atomic<std::int64_t> buffer_bits_{0};
  std::atomic<std::uint64_t> cache_writes_{0};
  std::atomic<std::int32_t> seek_busy_{0};

  SlotQueue downloads_{2};
  SlotQueue media_slots_{2};

  // Every task the app starts; Close ends their scope and waits for them.
  ContextPtr ctx_;
  CancelFunc stop_;
  WaitGroup tasks_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovali::app
