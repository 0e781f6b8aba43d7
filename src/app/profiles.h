// Saved sources and the preload preference in the settings file
// <home>/.tovali.json; remembered passwords in the credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/credentials.h"
#include "base/mutex.h"
#include "remote/entry.h"

namespace tovali::app {

constexpr std::size_t kMaxSavedSources = 50;

// The decoded settings file.
struct Profiles {
  int version = 2;
  std::vector<remote::Config> hosts;
  std::optional<bool> preload;
};

// The form in which settings are compared and saved: trimmed, lower-case
// protocol, default port, no trust, no password unless remembered.
remote::Config Normalized(remote::Config config);
// Identifies a saved source, so that saving it again replaces the old entry.
std::string ProfileKey(const remote::Config& config);

class ProfileStore {
 public:
  ProfileStore(std::string home, std::shared_ptr<CredentialStore> secrets);

  // The settings as saved, with remembered passwords filled in. A missing
  // file is an empty list; an unreadable or malformed one is an error.
  [[nodiscard]] Result<Profiles> ReadProfiles();
  // Replaces the file (mode 0600, written through a ".tovali-" temporary).
  // Passwords are never written.
  [[nodiscard]] Status WriteProfiles(const Profiles& settings) EXCLUDES(profile_mu_);

  struct Saved {
    std::vector<remote::Config> hosts;  // the new list, most recent first
    std::optional<std::string> notice;  // set when the password could not be remembered
  };
  // Puts the source at the front of the list (at most 50 kept).
  [[nodiscard]] Result<Saved> Save(const remote::Config& settings) EXCLUDES(profile_mu_);
  [[nodiscard]] Status SavePreload(bool preload) EXCLUDES(profile_mu_);
  // ReadProfiles under the settings lock, for the answer to "ready".
  [[nodiscard]] Result<Profiles> Load() EXCLUDES(profile_mu_);

  const std::string& Path() const { return path_; }

 private:
  [[nodiscard]] Result<Profiles> ReadUnlocked(std::vector<bool>* password_in_file);
  [[nodiscard]] Status WriteUnlocked(const Profiles& settings) REQUIRES(profile_mu_);
  void MoveToKeyring(const remote::Config& config);

  std::string home_;
  std::string path_;
  std::shared_ptr<CredentialStore> secrets_;
  // Serialises every read-modify-write of the file. Reads alone go without
  // it: the file is replaced whole, never written in place.
  Mutex profile_mu_;
};

}  // namespace tovali::app
