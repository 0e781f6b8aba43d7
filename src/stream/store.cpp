#include "stream/store.h"

#include "base/crypto.h"
#include "base/files.h"

namespace tovali::stream {

Store::Store(std::string dir, std::int64_t disk_limit)
    : dir_(std::move(dir)), disk_limit_(disk_limit) {
  std::tie(ctx_, cancel_) = Context::with_cancel(Context::background());
}

Result<std::unique_ptr<Store>> Store::New(const std::string& dir, std::int64_t disk_limit) {
  if (auto made = files::make_dirs(dir, 0700); !made) return fail(made.error());
  std::unique_ptr<Store> store(new Store(dir, disk_limit));
  for (int i = 0; i < Workers; ++i) {
    store->workers_.emplace_back([s = store.get()] { s->worker(); });
  }
  store->prunerThread_ = std::jthread([s = store.get()] { s->pruner(); });
  return store;
}

Store::~Store() { Close(); }

std::string Store::Key(remote::FS& source, const remote::Entry& entry) {
  std::string identity = source.ID();
  identity += '\0';
  identity += entry.Path;
  identity += '\0';
  identity += std::to_string(entry.Size);
  identity += '\0';
  identity += std::to_string(entry.Modified);
  return crypto::sha256_hex(identity);
}

File Store::Register(const remote::FSPtr& source, const remote::Entry& entry) {
  remote::FSPtr bound = source;
  if (auto* per_entry = dynamic_cast<remote::EntryFS*>(source.get())) {
    if (auto for_entry = per_entry->ForEntry(entry)) bound = std::move(for_entry);
  }
  File file{bound, entry, Key(*bound, entry)};
  std::lock_guard lock(mu_);
  files_[file.Key] = file;
  return file;
}

std::optional<File> Store::Lookup(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = files_.find(key);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void Store::SetResilient(bool resilient) {
  lookAhead_.store(resilient ? LookAheadResilient : LookAheadNormal);
}

void Store::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    std::unique_ptr<http::Server> server;
    CancelFunc warm;
    {
      std::lock_guard lock(mu_);
      warm = warmCancel_;
      closed_ = true;
      server = std::move(server_);
      cond_.notify_all();
      pruneWake_.notify_all();
    }
    if (warm) warm();
    // The server first: its requests wait on blocks that only the workers complete.
    if (server) (void)server->Close();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    if (prunerThread_.joinable()) prunerThread_.join();
  });
}

void Store::pruner() {
  std::unique_lock lock(mu_);
  for (;;) {
    pruneWake_.wait(lock, [this] { return prunePending_ || closed_; });
    if (closed_) return;
    prunePending_ = false;
    lock.unlock();
    Prune();
    lock.lock();
  }
}

}  // namespace tovali::stream
