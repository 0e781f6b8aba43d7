#include "delivery/remux_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_content.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/state_file_content.h"

namespace tovali::delivery {
namespace {

// The copy is served in pieces, never read whole: the bound only refuses a
// size no repackaged video reaches.
constexpr std::uint64_t kMaxCopyBytes = std::uint64_t{1} << 40;

// The copy's open file, closed when the last request reading it has finished.
using SharedCopy = std::shared_ptr<const files::StateFile>;

// The prepared copy a presentation serves. Closing it only drops this
// reference: requests still reading keep the descriptor until they finish,
// so it is never closed (and its number reused) under a read.
struct OpenCopy {
  Mutex mu;
  SharedCopy file GUARDED_BY(mu);
  std::once_flag close_once;
};

}  // namespace

std::string Remux::EntryName(std::string_view version, const std::string& key, const Info& info,
                             std::string_view suffix) const {
  std::string fields(version);
  fields.push_back('\0');
  fields += key;
  fields.push_back('\0');
  fields += TracksJson(info);
  return paths::Join({settings_.dir, crypto::Sha256Hex(fields) + std::string(suffix)});
}

std::string Remux::CacheName(const Info& info, const Source& source) const {
  return EntryName("remux-v1", source.file.key, info, ".mp4");
}

Result<Presentation> Remux::Open(const std::string& path, const Info& info) {
  // Held throughout, so a prune cannot delete the copy between the open and the pin.
  MutexLock lock(mu_);
  // Anything but a regular file of ours was not prepared here.
  auto opened = files::OpenStateFile(path, kMaxCopyBytes);
  if (!opened) {
    if (opened.error().IsNotExist()) return Fail(opened.error());
    return Fail("invalid prepared file");
  }
  auto file = std::make_shared<const files::StateFile>(std::move(*opened));
  struct stat st {};
  if (::fstat(file->Descriptor(), &st) != 0 || st.st_size <= 0) return Fail("invalid prepared file");
  PinLocked(path);
  ::futimens(file->Descriptor(), nullptr);
  PruneLocked(Limit());

  std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto copy = std::make_shared<OpenCopy>();
  {
    MutexLock copy_lock(copy->mu);
    copy->file = std::move(file);
  }
  Presentation p;
  p.entry_path = "video.mp4";
  p.content_type = "video/mp4";
  p.mode = "remux";
  p.default_subtitle = DefaultSubtitle(info);
  p.handler = [copy, modified, path](http::ResponseWriter& w, const http::Request& r) {
    SharedCopy file;
    {
      MutexLock copy_lock(copy->mu);
      file = copy->file;
    }
    if (r.path != "/video.mp4" || file == nullptr) {
      http::WriteNotFound(w);
      return;
    }
    w.Headers().Set("Content-Type", "video/mp4");
    http::StateFileContent content(std::move(file), path);
    http::ServeContent(w, r, modified, content);
  };
  p.close = [this, copy, path] {
    std::call_once(copy->close_once, [&] {
      {
        MutexLock copy_lock(copy->mu);
        copy->file.reset();
      }
      MutexLock cache_lock(mu_);
      UnpinLocked(path);
      PruneLocked(Limit());
    });
  };
  return p;
}

Result<SlotQueue::Guard> Remux::AcquireGate(const ContextPtr& ctx) {
  if (auto s = gate_.Acquire(ctx); !s) return Fail(s.error());
  return SlotQueue::Guard(&gate_);
}

void Remux::Pin(const std::string& path) {
  MutexLock lock(mu_);
  PinLocked(path);
}

void Remux::Unpin(const std::string& path) {
  MutexLock lock(mu_);
  UnpinLocked(path);
}

int Remux::Pins(const std::string& path) {
  MutexLock lock(mu_);
  auto it = pins_.find(path);
  return it == pins_.end() ? 0 : it->second;
}

void Remux::PinLocked(const std::string& path) { ++pins_[path]; }

void Remux::UnpinLocked(const std::string& path) {
  auto it = pins_.find(path);
  if (it == pins_.end()) return;
  if (--it->second <= 0) pins_.erase(it);
}

void Remux::Reuse(const std::string& path) {
  MutexLock lock(mu_);
  PinLocked(path);
  // A failed touch only makes the entry look older than it is; it still serves.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  PruneLocked(Limit());
}

void Remux::Finish(const std::string& working, const std::string& finished, bool keep) {
  MutexLock lock(mu_);
  pins_.erase(working);
  bool moved = keep && files::RenameExclusive(working, finished).has_value();
  if (!moved) {
    std::error_code ignored;
    std::filesystem::remove_all(working, ignored);
  }
  PruneLocked(Limit());
}

void Remux::Prune() {
  MutexLock lock(mu_);
  PruneLocked(Limit());
}

void Remux::PruneFor(std::int64_t size) {
  MutexLock lock(mu_);
  PruneLocked(std::max<std::int64_t>(0, Limit() - std::max<std::int64_t>(0, size)));
}

}  // namespace tovali::delivery
