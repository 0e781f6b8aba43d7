#include "remote/torrent/torrent_source.h"

#include <limits>
#include <utility>

#include "base/paths.h"

namespace tovali::remote::torrent {
namespace {

Error NotExist() { return Error("file does not exist", ErrorKind::kNotExist); }

// The engine reader bound to a scope that also ends with the source; calls
// `progress` after every read that returned data.
class SourceReader final : public RangeReader {
 public:
  SourceReader(std::unique_ptr<RangeReader> inner, CancelFunc cancel, AfterDone link,
               std::function<void()> progress)
      : inner_(std::move(inner)), cancel_(std::move(cancel)), link_(std::move(link)),
        progress_(std::move(progress)) {}
  ~SourceReader() override {
    cancel_();
    link_.reset();
    inner_.reset();
  }

  Result<std::size_t> Read(std::span<char> buffer) override {
    auto n = inner_->Read(buffer);
    if (n && *n > 0) progress_();
    return n;
  }

 private:
  std::unique_ptr<RangeReader> inner_;
  CancelFunc cancel_;
  AfterDone link_;
  std::function<void()> progress_;
};

}  // namespace

TorrentSource::TorrentSource(std::shared_ptr<Backend> backend, Options options)
    : backend_(std::move(backend)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

TorrentSource::~TorrentSource() { Close(); }

void TorrentSource::SetInfo(SourceInfo info) { info_ = std::move(info); }

void TorrentSource::RestorePeers() {
  auto addresses = LoadPeers(options_.peers_path, options_.now());
  if (!addresses.empty()) backend_->AddPeers(addresses);
}

void TorrentSource::SavePeers(bool force) {
  if (!peer_mu_.try_lock()) return;
  MutexLock lock(peer_mu_, std::adopt_lock);
  auto now = options_.now();
  if (!force && last_peer_save_ && now - *last_peer_save_ < std::chrono::seconds(10)) return;
  auto best = BestPeers(backend_->Peers());
  if (best.empty()) return;
  last_peer_save_ = now;
  // A failed write keeps the old file; the next save tries again.
  (void)WritePeers(options_.peers_path, best, now);
}

void TorrentSource::Close() {
  if (closed_.exchange(true)) return;
  SavePeers(true);
  cancel_();
  backend_->Release();
}

tovali::Status TorrentSource::CheckScopes(const ContextPtr& ctx) const {
  if (auto status = ctx->Check(); !status) return status;
  return ctx_->Check();
}

Result<std::vector<Entry>> TorrentSource::List(const ContextPtr& ctx, const std::string& path) {
  if (auto status = CheckScopes(ctx); !status) return Fail(status.error());
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  const std::string folder = paths::Clean("/" + std::string(trimmed));
  const std::string prefix = folder == "/" ? "/" : folder + "/";

  std::vector<Entry> entries;
  std::map<std::string, std::size_t> by_name;  // name -> index in entries
  for (auto it = info_.files.lower_bound(prefix); it != info_.files.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    std::string rest = key.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash != std::string::npos) {
      std::string name = rest.substr(0, slash);
      Entry dir{name, paths::Join({folder, name}), 0, 0, true, IsVideo(name)};
      auto known = by_name.find(name);
      if (known == by_name.end()) {
        by_name.emplace(name, entries.size());
        entries.push_back(std::move(dir));
      } else if (!entries[known->second].dir) {
        entries[known->second] = std::move(dir);  // a folder hides a file of its name
      }
      continue;
    }
    if (by_name.contains(rest)) continue;
    by_name.emplace(rest, entries.size());
    entries.push_back(Entry{rest, key, it->second.length, 0, false, IsVideo(key)});
  }
  if (folder != "/" && entries.empty()) return Fail(NotExist());
  SortEntries(entries);
  return entries;
}

Result<std::unique_ptr<RangeReader>> TorrentSource::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                              std::int64_t offset) {
  return OpenRangeFor(ctx, path, offset, std::numeric_limits<std::int64_t>::max(), ReadUrgency::kPlaying);
}

Result<std::unique_ptr<RangeReader>> TorrentSource::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                                std::int64_t offset, std::int64_t end) {
  return OpenRangeFor(ctx, path, offset, end, ReadUrgency::kPlaying);
}

Result<std::unique_ptr<RangeReader>> TorrentSource::OpenRangeFor(const ContextPtr& ctx, const std::string& path,
                                                                 std::int64_t offset, std::int64_t end,
                                                                 ReadUrgency urgency) {
  if (auto status = CheckScopes(ctx); !status) return Fail(status.error());
  auto file = info_.files.find(path);
  if (file == info_.files.end()) return Fail(NotExist());
  if (offset < 0 || offset > file->second.length || end < offset) return Fail("Invalid torrent offset");

  auto [child, cancel] = Context::WithCancel(ctx);
  AfterDone link = ctx_->WhenDone([cancel] { cancel(); });
  auto reader = backend_->OpenReader(child, file->second.index, offset, std::min(end, file->second.length),
                                     options_.read_ahead, urgency);
  if (!reader) {
    cancel();
    link.reset();
    return Fail(reader.error());
  }
  std::weak_ptr<TorrentSource> self = weak_from_this();
  auto progress = [self] {
    if (auto source = self.lock()) source->SavePeers(false);
  };
  return std::make_unique<SourceReader>(std::move(*reader), cancel, std::move(link), std::move(progress));
}

std::shared_ptr<void> TorrentSource::HoldFile(const std::string& path) {
  auto file = info_.files.find(path);
  if (file == info_.files.end() || closed_) return nullptr;
  return backend_->HoldFile(file->second.index);
}

ReadResult TorrentSource::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                                 std::int64_t offset) {
  auto reader = OpenRange(ctx, path, offset);
  if (!reader) return {0, Fail(reader.error())};
  ReadResult result = ReadFull(**reader, buffer);
  // Whatever ended a short read at the data's end, callers see the plain end of file.
  if (!result.status && result.status.error().Is(ErrorKind::kUnexpectedEof)) {
    result.status = Fail(errors::Eof());
  }
  return result;
}

tovali::Status TorrentSource::Rename(const ContextPtr&, const std::string&, const std::string&) {
  return Fail(kReadOnlyMessage);
}

TorrentStatus TorrentSource::Status() {
  SavePeers(false);
  return backend_->Stats();
}

}  // namespace tovali::remote::torrent
