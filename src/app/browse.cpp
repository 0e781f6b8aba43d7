// Browsing with its listing cache, and renaming files inside the source.
#include <unistd.h>

#include "app/app.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"

namespace tovali::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 30s;
constexpr auto kMoveTimeout = 30s;

}  // namespace

std::string App::listing_cache_path(remote::FS& source, const std::string& folder) const {
  std::string id = source.ID();
  return paths::join({cache_, "directory-" + crypto::sha256_hex(id + std::string(1, '\0') + folder) +
                                  ".json"});
}

std::optional<std::vector<remote::Entry>> App::read_listing_cache(const std::string& file) {
  auto text = files::read_file(file);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !(parsed->is_array() || parsed->is_null())) return std::nullopt;
  std::vector<remote::Entry> entries;
  if (parsed->is_array()) {
    for (const auto& item : *parsed) {
      auto entry = remote::entry_from_json(item);
      if (!entry) return std::nullopt;
      entries.push_back(*entry);
    }
  }
  return entries;
}

void App::browse(const std::string& folder) {
  remote::FSPtr source;
  std::uint64_t g = 0;
  ContextPtr scope;
  CancelFunc end;
  {
    std::lock_guard lock(mu);
    if (!fs) return;
    source = fs;
    g = ++generation;
    browseSuspended = false;
    for (auto* previous : {&cancel, &thumbCancel, &preloadCancel}) {
      if (*previous) (*previous)();
    }
    std::tie(scope, end) = Context::with_timeout(ctx_, kListTimeout);
    cancel = end;
    path = folder;
  }
  Emit(events::loading(folder, g));
  status("Loading " + folder + "…");

  const std::string cache_file = listing_cache_path(*source, folder);
  if (auto cached = read_listing_cache(cache_file)) {
    // Emitted under the lock, so a newer browse's "loading" always follows it.
    std::lock_guard lock(mu);
    if (generation == g) {
      entries = *cached;
      Emit(events::listing(folder, *cached, g));
    }
  }

  auto listed = source->List(scope, folder);
  {
    std::lock_guard lock(mu);
    if (generation != g) {
      end();
      return;
    }
    if (listed) entries = *listed;
  }
  if (!listed) {
    failure(listed.error());
    status("Could not list folder");
    end();
    return;
  }

  // The cache only speeds up the next visit; failing to write it changes nothing.
  json::Json list = nullptr;
  for (const auto& entry : *listed) list.push_back(remote::to_json(entry));
  if (auto text = json::encode(list)) (void)files::write_atomic(cache_file, *text, 0600, ".listing-");

  {
    // A browse that started meanwhile has taken over; its events come next.
    std::lock_guard lock(mu);
    if (generation != g) {
      end();
      return;
    }
    Emit(events::listing(folder, *listed, g));
  }
  status(std::to_string(listed->size()) + " items · " + folder);
  end();
}

std::optional<std::pair<remote::FSPtr, remote::Entry>> App::find(const std::string& wanted) {
  std::lock_guard lock(mu);
  for (const auto& entry : entries) {
    if (entry.Path == wanted) return std::pair{fs, entry};
  }
  return std::nullopt;
}

void App::move(const std::string& from, std::string destination) {
  auto found = find(from);
  if (!found || destination.empty()) return;
  auto& [source, entry] = *found;
  if (!paths::is_absolute(destination)) {
    destination = paths::join({paths::dir(from), destination});
  }
  auto [scope, end] = Context::with_timeout(ctx_, kMoveTimeout);
  if (auto renamed = source->Rename(scope, from, destination); !renamed) {
    failure(renamed.error());
    end();
    return;
  }
  for (const auto& folder : {paths::dir(from), paths::dir(destination)}) {
    ::unlink(listing_cache_path(*source, folder).c_str());
  }
  status("Moved " + entry.Name);
  std::string current;
  {
    std::lock_guard lock(mu);
    current = path;
  }
  browse(current);
  end();
}

}  // namespace tovali::app
