// Remembered passwords live in the system's credential store, never in the
// settings file. One item per saved source, found by the source's key.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"

namespace tovali {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The password kept for `key`, or nothing when none is kept.
  [[nodiscard]] virtual Result<std::optional<std::string>> Lookup(const ContextPtr& ctx, const std::string& key) = 0;
  // Keeps `password` for `key`, replacing an earlier one; `label` is what a
  // keyring manager shows for the item.
  [[nodiscard]] virtual Status Save(const ContextPtr& ctx, const std::string& key, const std::string& label,
                      const std::string& password) = 0;
  // Forgets the password for `key`; forgetting a missing one succeeds.
  [[nodiscard]] virtual Status Remove(const ContextPtr& ctx, const std::string& key) = 0;
};

// Keeps passwords in memory, for tests and for systems without a keyring.
class MemoryCredentials final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> Lookup(const ContextPtr&, const std::string& key) override
      EXCLUDES(mu_);
  [[nodiscard]] Status Save(const ContextPtr&, const std::string& key, const std::string&,
              const std::string& password) override EXCLUDES(mu_);
  [[nodiscard]] Status Remove(const ContextPtr&, const std::string& key) override EXCLUDES(mu_);
  std::map<std::string, std::string> Items() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::string> items_ GUARDED_BY(mu_);
};

// The desktop's Secret Service (GNOME Keyring, KWallet) over D-Bus.
std::shared_ptr<CredentialStore> SecretService();

}  // namespace tovali
