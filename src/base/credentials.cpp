#include "base/credentials.h"

namespace tovali {

Result<std::optional<std::string>> MemoryCredentials::Lookup(const ContextPtr&,
                                                             const std::string& key) {
  MutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryCredentials::Save(const ContextPtr&, const std::string& key, const std::string&,
                               const std::string& password) {
  MutexLock lock(mu_);
  items_[key] = password;
  return {};
}

Status MemoryCredentials::Remove(const ContextPtr&, const std::string& key) {
  MutexLock lock(mu_);
  items_.erase(key);
  return {};
}

std::map<std::string, std::string> MemoryCredentials::Items() {
  MutexLock lock(mu_);
  return items_;
}

}  // namespace tovali
