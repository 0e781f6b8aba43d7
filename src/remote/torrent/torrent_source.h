// The torrent source: a read-only Fs over one engine torrent. Folders are
// derived from the file paths inside the torrent; reads go through the
// engine's reader; the best peers are remembered beside the metadata.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "remote/torrent/backend.h"
#include "remote/torrent/peer_memory.h"
#include "remote/torrent/torrent.h"

namespace tovali::remote::torrent {

struct FileInfo {
  int index = 0;            // the engine's file index
  std::int64_t length = 0;  // bytes
};

// What is known once the torrent's info has arrived.
struct SourceInfo {
  std::string name;
  std::string id;      // "torrent:" and the short infohash
  std::string source;  // the magnet link made from the metainfo
  std::map<std::string, FileInfo> files;  // by key: "/" and the path inside the torrent
};

class TorrentSource final : public TorrentFs, public std::enable_shared_from_this<TorrentSource> {
 public:
  struct Options {
    std::string peers_path;             // <metadata>/<short infohash>.peers.json
    std::int64_t read_ahead = 8 << 20;  // bytes the engine reader keeps ahead
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
  };

  TorrentSource(std::shared_ptr<Backend> backend, Options options);
  ~TorrentSource() override;

  // Filled in by the manager before the source is handed out; the file map
  // is only read afterwards, so it needs no lock.
  void SetInfo(SourceInfo info);
  // Adds the remembered peers of the last seven days to the torrent.
  void RestorePeers();
  // Writes the best peers, at most once per 10 s unless forced; never waits
  // for a save that is already running.
  void SavePeers(bool force);

  void Close() override;
  std::string Id() override { return info_.id; }
  std::string Name() override { return info_.name; }
  std::string Source() override { return info_.source; }
  [[nodiscard]] Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  [[nodiscard]] tovali::Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                               std::int64_t offset) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                                 std::int64_t offset, std::int64_t end) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRangeFor(const ContextPtr& ctx, const std::string& path,
                                                                  std::int64_t offset, std::int64_t end,
                                                                  ReadUrgency urgency) override;
  // Ranges of one file fetched at once: the engine asks its peers for the
  // pieces of all of them, nearest first, which keeps every peer busy.
  int ReadAheadConcurrency() override { return 6; }
  std::shared_ptr<void> HoldFile(const std::string& path) override;
  TorrentStatus Status() override;

 private:
  [[nodiscard]] tovali::Status CheckScopes(const ContextPtr& ctx) const;

  const std::shared_ptr<Backend> backend_;
  const Options options_;
  SourceInfo info_;  // written by SetInfo before the source is shared
  ContextPtr ctx_;   // the source's own scope, ended by Close
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  Mutex peer_mu_;  // only ever tried: a read never waits for a peer save
  std::optional<SystemTime> last_peer_save_ GUARDED_BY(peer_mu_);
};

// The sentence every read-only torrent operation refuses moves with.
inline constexpr const char* kReadOnlyMessage =
    "Torrent contents are read-only; download the file to move it locally";

}  // namespace tovali::remote::torrent
