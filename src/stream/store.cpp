#include "stream/store.h"

#include "base/crypto.h"
#include "base/files.h"

namespace tovali::stream {

Result<std::unique_ptr<Store>> Store::Create(const std::string& dir, std::int64_t disk_limit) {
  if (auto made = files::MakeDirs(dir, 0700); !made) return Fail(made.error());
  return std::unique_ptr<Store>(new Store(dir, disk_limit));
}

Store::~Store() { Close(); }

std::string Store::Key(remote::Fs& source, const remote::Entry& entry) {
  std::string identity = source.Id();
  identity += '\0';
  identity += entry.path;
  identity += '\0';
  identity += std::to_string(entry.size);
  identity += '\0';
  identity += std::to_string(entry.modified);
  return crypto::Sha256Hex(identity);
}

File Store::Register(const remote::FsPtr& source, const remote::Entry& entry) {
  remote::FsPtr bound = source;
  if (auto* per_entry = dynamic_cast<remote::EntryFs*>(source.get())) {
    if (auto for_entry = per_entry->ForEntry(entry)) bound = std::move(for_entry);
  }
  File file{bound, entry, Key(*bound, entry)};
  loopback_.Publish(file);
  return file;
}

void Store::Close() {
  std::call_once(close_once_, [this] {
    scheduler_.Stop();
    // The server before the workers: its requests wait on blocks that only the workers complete.
    loopback_.Close();
    scheduler_.Close();
    cache_.Close();
  });
}

}  // namespace tovali::stream
