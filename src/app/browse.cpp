// Browsing with its listing cache, and renaming files inside the source.
#include <unistd.h>

#include "app/app.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "remote/listing.h"
#include "base/state_file.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 30s;
constexpr auto kMoveTimeout = 30s;
// Some hundred thousand entries; a larger folder is simply listed afresh.
constexpr std::uint64_t kMaxListingCacheBytes = 33554432;

}  // namespace

std::string App::ListingCachePath(remote::Fs& source, const std::string& folder) const {
  std::string id = source.Id();
  return paths::Join({cache_, "directory-" + crypto::Sha256Hex(id + std::string(1, '\0') + folder) +
                                  ".json"});
}

std::optional<std::vector<remote::Entry>> App::ReadListingCache(const std::string& file) {
  auto text = files::ReadStateFile(file, kMaxListingCacheBytes);
  if (!text) return std::nullopt;
  auto entries = remote::DecodeEntries(*text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

void App::Browse(const std::string& folder) {
  remote::FsPtr source;
  std::uint64_t g = 0;
  ContextPtr scope;
  CancelFunc end;
  {
    MutexLock lock(mu_);
    if (!fs_) return;
    source = fs_;
    g = ++generation_;
    browse_suspended_ = false;
    for (auto* previous : {&cancel_, &thumb_cancel_, &preload_cancel_}) {
      if (*previous) (*previous)();
    }
    std::tie(scope, end) = Context::WithTimeout(ctx_, kListTimeout);
    cancel_ = end;
    path_ = folder;
  }
  emit_(events::Loading(folder, g));
  ShowStatus("Loading " + folder + "…");

  const std::string cache_file = ListingCachePath(*source, folder);
  if (auto cached = ReadListingCache(cache_file)) {
    // Emitted under the lock, so a newer browse's "loading" always follows it.
    MutexLock lock(mu_);
    if (generation_ == g) {
      // Taken over first, so the entries it replaces are gone before the event's text is made.
      entries_ = std::move(*cached);
      emit_(events::Listing(folder, entries_, g));
    }
  }

  auto listing = remote::ListFolder(*source, scope, folder);
  {
    MutexLock lock(mu_);
    if (generation_ != g) {
      end();
      return;
    }
  }
  if (!listing) {
    Failure(listing.error());
    ShowStatus("Could not list folder");
    end();
    return;
  }

  // The cache only speeds up the next visit; failing to write it changes nothing.
  std::vector<remote::Entry>& listed = listing->entries;
  if (auto text = remote::EncodeEntries(listed); text.size() <= kMaxListingCacheBytes) {
    (void)files::WriteAtomic(cache_file, text, 0600, ".listing-");
  }
  // The background work only looks at videos; the listing itself moves to entries_.
  const WorkQueue::Videos videos = WorkQueue::VideosOf(listed);
  const std::size_t count = listed.size();

  bool previews = false;
  {
    // A browse that started meanwhile has taken over; its events come next.
    MutexLock lock(mu_);
    if (generation_ != g) {
      end();
      return;
    }
    previews = previews_;
    entries_ = std::move(listed);
    emit_(events::Listing(folder, entries_, g, listing->truncated));
  }
  ShowStatus(listing->truncated ? remote::TruncatedText() : std::to_string(count) + " items · " + folder);
  if (previews) StartThumbs(source, videos, g);
  StartPreloads(source, videos, g);
  RunInBackground([this] { PruneAux(); });
  end();
}

void App::RestartBackgroundWork(const remote::FsPtr& source, const std::vector<remote::Entry>& entries,
                                std::uint64_t generation, bool previews) {
  const WorkQueue::Videos videos = WorkQueue::VideosOf(entries);
  if (previews) StartThumbs(source, videos, generation);
  StartPreloads(source, videos, generation);
}

void App::Visible(const std::vector<std::string>& paths) {
  std::shared_ptr<WorkQueue> thumbs, preloads;
  {
    MutexLock lock(mu_);
    thumbs = thumbs_;
    preloads = preload_queue_;
  }
  if (preloads) preloads->Prioritize(paths);
  if (thumbs) thumbs->Prioritize(paths);
}

std::optional<std::pair<remote::FsPtr, remote::Entry>> App::Find(const std::string& wanted) {
  MutexLock lock(mu_);
  for (const auto& entry : entries_) {
    if (entry.path == wanted) return std::pair{fs_, entry};
  }
  return std::nullopt;
}

void App::Move(const std::string& from, std::string destination) {
  auto found = Find(from);
  if (!found || destination.empty()) return;
  auto& [source, entry] = *found;
  if (!paths::IsAbsolute(destination)) {
    destination = paths::Join({paths::Dir(from), destination});
  }
  auto [scope, end] = Context::WithTimeout(ctx_, kMoveTimeout);
  if (auto renamed = source->Rename(scope, from, destination); !renamed) {
    Failure(renamed.error());
    end();
    return;
  }
  for (const auto& folder : {paths::Dir(from), paths::Dir(destination)}) {
    ::unlink(ListingCachePath(*source, folder).c_str());
  }
  ShowStatus("Moved " + entry.name);
  std::string current;
  {
    MutexLock lock(mu_);
    current = path_;
  }
  Browse(current);
  end();
}

}  // namespace tovali::app
