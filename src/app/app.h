// The core application object: owns the block store and the current source,
// takes commands from the shell and reports through events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/airplay.h"
#include "app/events.h"
#include "app/positions.h"
#include "app/profiles.h"
#include "app/request.h"
#include "app/seek_session.h"
#include "app/work_queue.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "remote/fs.h"
#include "remote/torrent/torrent.h"
#include "stream/store.h"
#include "swarm/manager.h"

namespace tovali::remote::http {
class Pool;
}  // namespace tovali::remote::http

namespace tovali::app {

// True for a magnet link or a path ending in ".torrent".
bool TorrentSource(std::string_view text);

class App {
 public:
  // Migrates the earlier name's settings, creates the cache folders and the
  // block store, starts the loopback server and the background prunes.
  [[nodiscard]] static Result<std::unique_ptr<App>> Create(EventSink sink, const std::string& cache_root,
                                             const std::string& home, const std::string& ffmpeg);
  ~App();

  // Takes one command text from the shell. Never blocks: the frequent
  // playback commands are answered inline, the rest run in tasks of their own.
  void Handle(std::string_view text);

  // The "action" of every command Handle knows, from its table of commands.
  static std::vector<std::string_view> Actions();

  // Shuts the core down: ends pending work, then closes the store and the
  // current source.
  void Close() EXCLUDES(mu_);

  const std::string& Cache() const { return cache_; }
  const std::string& Home() const { return home_; }
  const std::string& Ffmpeg() const { return ffmpeg_; }
  stream::Store& Store() { return *store_; }

  // Where the settings file, the SSH known-hosts file and the playback positions live.
  std::string SettingsPath() const;
  std::string KnownHostsPath() const;
  std::string PositionsPath() const;

 private:
  App() = default;

  // One entry of the table of commands: its name, where it runs and what it does.
  enum class RunsOn { kShellThread, kOwnTask };
  struct Command {
    std::string_view action;
    RunsOn runs_on;
    void (*run)(App& app, const Request& r);
  };
  static std::span<const Command> Commands();

  // Takes the player's state ("metrics"); a seek ("seek-position") also
  // abandons the scene search that started before it.
  void Metrics(const Request& r, bool seek) EXCLUDES(mu_);
  void ShowStatus(const std::string& text);

  // Resuming (resume.cpp). StartPosition finds where the session's video was
  // left (by its key, else by its content fingerprint) and makes it the
  // video the player's reports are about; TrackPosition takes a report and
  // starts a write of the positions when one is due.
  // A torrent's last pieces may be far off: without `wait_for_ends` the
  // fingerprint is told only when both ends are cached already.
  double StartPosition(const std::shared_ptr<SeekSession>& session, bool wait_for_ends);
  void TrackPosition(const Request& r, Clock::time_point now);
  void SavePositions();
  // Reports an error unless it is the end of a superseded or closed scope.
  void Failure(const Error& error);
  void Failure(const Status& status) {
    if (!status) Failure(status.error());
  }

  // Switches.
  void PreloadSwitch(bool enabled) EXCLUDES(mu_);
  void PreviewsSwitch(bool enabled) EXCLUDES(mu_);

  // Sources and saved profiles.
  void Profile() EXCLUDES(mu_);
  void Connect(remote::Config settings) EXCLUDES(mu_);
  void Local(const std::string& text) EXCLUDES(mu_);
  void OpenHttp(remote::Config settings) EXCLUDES(mu_);
  void OpenTorrent(const std::string& text) EXCLUDES(mu_);
  std::pair<ContextPtr, std::uint64_t> BeginOpen(Clock::duration timeout) EXCLUDES(mu_);
  // Switching source happens in two steps, because the second must run with
  // the lock released. InstallSource makes `source` current (with `settings`
  // unless it is a local folder), ends the work bound to the old one and
  // returns the old one; RetireSource then stops the player and closes it.
  [[nodiscard]] remote::FsPtr InstallSource(remote::FsPtr source,
                                            const std::optional<remote::Config>& settings) REQUIRES(mu_);
  void RetireSource(remote::FsPtr previous) EXCLUDES(mu_);
  [[nodiscard]] Status Save(const remote::Config& settings);

  // Browsing and file operations.
  void Browse(const std::string& folder) EXCLUDES(mu_);
  std::optional<std::pair<remote::FsPtr, remote::Entry>> Find(const std::string& path) EXCLUDES(mu_);
  void Move(const std::string& from, std::string destination) EXCLUDES(mu_);
  void Play(const std::string& path) EXCLUDES(mu_);
  // Starts a playback session for a video of `source`.
  void PlayEntry(const remote::FsPtr& source, const remote::Entry& entry) EXCLUDES(mu_);
  // Plays the video after (1) or before (-1) the playing one in the listing
  // it was chosen from; nothing at either end (next_video.cpp).
  void PlayNext(int direction) EXCLUDES(mu_);
  // Announces a torrent video only once its start can be read; runs in the
  // play command's task and marks the session's task done when it ends.
  void PrepareTorrentPlayback(const std::shared_ptr<SeekSession>& session, remote::TorrentFs& source)
      EXCLUDES(mu_);
  // One short ffmpeg run through an urgent capture: proves the container's
  // headers and first video frame can be read.
  [[nodiscard]] Status ProbeStartup(const ContextPtr& scope, const stream::File& file);
  void Download(const std::string& path, const std::string& destination);
  // Copies the entry to a new file at `destination`; the caller holds a download slot.
  [[nodiscard]] Status CopyEntry(const remote::FsPtr& source, const remote::Entry& entry,
                   const std::string& destination);
  std::string ListingCachePath(remote::Fs& source, const std::string& folder) const;
  static std::optional<std::vector<remote::Entry>> ReadListingCache(const std::string& file);

  // A listing's background work: thumbnails and preloads, started for the
  // listing of `generation` unless a newer one exists by then.
  // Both go through one shared list of the listing's videos.
  void StartThumbs(const remote::FsPtr& source, const WorkQueue::Videos& videos,
                   std::uint64_t generation) EXCLUDES(mu_);
  void StartPreloads(const remote::FsPtr& source, const WorkQueue::Videos& videos,
                     std::uint64_t generation) EXCLUDES(mu_);
  // Starts both again for the current listing (after a torrent video no longer needs all the bandwidth).
  void RestartBackgroundWork(const remote::FsPtr& source, const std::vector<remote::Entry>& entries,
                             std::uint64_t generation, bool previews) EXCLUDES(mu_);
  void ThumbnailWorker(const remote::FsPtr& source, WorkQueue& queue, const ContextPtr& scope,
                       std::uint64_t generation);
  void MakeThumbnail(const ContextPtr& scope, const stream::File& file, const std::string& image);
  void PreloadWorker(const remote::FsPtr& source, WorkQueue& queue, const ContextPtr& scope);
  // Waits while a playing video has less than 10 s buffered (and, if asked,
  // while seek previews are being made); false when the scope ended.
  bool YieldToPlayback(const ContextPtr& scope, bool also_to_previews) EXCLUDES(playback_mu_);
  // Wakes the waits of YieldToPlayback after the player's state changed.
  void PlaybackReported() EXCLUDES(playback_mu_);
  // Counts a file written beside the block cache; every 32nd starts a prune.
  void CacheWritten();
  void PruneAux() EXCLUDES(aux_mu_);
  void Visible(const std::vector<std::string>& paths) EXCLUDES(mu_);

  // AirPlay (airplay.cpp). Preparing blocks the command's task until the
  // presentation is served or has failed.
  void PrepareAirPlay(const Request& r) EXCLUDES(mu_);
  void StopAirPlay(std::uint64_t query);
  // The pipeline's inspection: ffprobe through an urgent capture, holding a media slot.
  [[nodiscard]] Result<delivery::Info> InspectForAirPlay(const ContextPtr& scope, const delivery::Source& source);
  void Scene(const Request& r) EXCLUDES(mu_);
  // What a playback's seek previews borrow from the core.
  SeekHost PreviewHost();

  // Starts a task counted by tasks_, bound to the app's lifetime.
  void RunInBackground(std::function<void()> fn);
  void RunGuarded(const std::function<void()>& fn);
  // Removes what writes cut short by a crash left in the program's folders.
  void RemoveStaleTemporaries();

  EventSink emit_;
  std::unique_ptr<stream::Store> store_;
  std::string home_;
  std::string cache_;
  std::string ffmpeg_;

  std::unique_ptr<ProfileStore> profiles_;  // serialises the settings file
  std::unique_ptr<PositionStore> positions_;  // where each video was left
  std::shared_ptr<swarm::Manager> torrents_;  // the swarm engine, started by the first torrent
  // The repackaging cache and the one AirPlay presentation served at a time.
  std::unique_ptr<delivery::Remux> airplay_cache_;
  std::unique_ptr<delivery::LanManager> airplay_;

  Mutex mu_;  // the main lock; never held across I/O
  // Kept from one HTTP video to the next, with its idle connections.
  std::shared_ptr<remote::http::Pool> http_pool_ GUARDED_BY(mu_);
  remote::FsPtr fs_ GUARDED_BY(mu_);
  remote::Config config_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  std::vector<remote::Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::uint64_t connection_ GUARDED_BY(mu_) = 0;
  CancelFunc open_cancel_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);  // the running listing
  CancelFunc thumb_cancel_ GUARDED_BY(mu_);
  CancelFunc preload_cancel_ GUARDED_BY(mu_);
  std::shared_ptr<WorkQueue> thumbs_ GUARDED_BY(mu_);
  std::shared_ptr<WorkQueue> preload_queue_ GUARDED_BY(mu_);
  bool preload_ GUARDED_BY(mu_) = true;
  bool previews_ GUARDED_BY(mu_) = true;
  bool preparing_ GUARDED_BY(mu_) = false;
  bool browse_suspended_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> last_traffic_time_ GUARDED_BY(mu_);
  std::int64_t last_traffic_bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t play_serial_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<SeekSession> seek_ GUARDED_BY(mu_);  // the current playback
  // The videos of the listing the current playback was chosen from, in its order.
  std::vector<remote::Entry> playlist_ GUARDED_BY(mu_);

  std::atomic<bool> playing_{false};
  std::atomic<std::int64_t> buffer_bits_{0};
  // Wakes background work waiting for playback as soon as the player reports,
  // rather than at its next half-second check.
  Mutex playback_mu_;
  std::condition_variable_any playback_cv_;
  std::atomic<std::uint64_t> cache_writes_{0};
  std::atomic<std::int32_t> seek_busy_{0};

  Mutex aux_mu_;  // one auxiliary prune at a time; only ever tried
  SlotQueue downloads_{2};
  SlotQueue media_slots_{2};

  // Every task the app starts; Close ends their scope and waits for them.
  ContextPtr ctx_;
  CancelFunc stop_;
  WaitGroup tasks_;
  std::atomic<bool> closed_{false};
};

}  // namespace tovali::app
