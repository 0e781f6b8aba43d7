// Saved sources and the preload preference in the settings file
// <home>/.tovali.json; remembered passwords in the credential store.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/credentials.h"
#include "remote/entry.h"

namespace tovali::app {

constexpr std::size_t kMaxSavedSources = 50;

// The decoded settings file.
struct profiles {
  int Version = 2;
  std::vector<remote::Config> Hosts;
  std::optional<bool> Preload;
};

// The form in which settings are compared and saved: trimmed, lower-case
// protocol, default port, no trust, no password unless remembered.
remote::Config normalized(remote::Config config);
// Identifies a saved source, so that saving it again replaces the old entry.
std::string profileKey(const remote::Config& config);

class ProfileStore {
 public:
  ProfileStore(std::string home, std::shared_ptr<CredentialStore> secrets);

  // The settings as saved, with remembered passwords filled in. A missing
  // file is an empty list; an unreadable or malformed one is an error.
  Result<profiles> readProfiles();
  // Replaces the file (mode 0600, written through a ".tovali-" temporary).
  // Passwords are never written.
  Status writeProfiles(const profiles& settings);

  struct Saved {
    std::vector<remote::Config> hosts;  // the new list, most recent first
    std::optional<std::string> notice;  // set when the password could not be remembered
  };
  // Puts the source at the front of the list (at most 50 kept).
  Result<Saved> save(const remote::Config& settings);
  Status savePreload(bool preload);
  // readProfiles under the settings lock, for the answer to "ready".
  Result<profiles> load();

  const std::string& path() const { return path_; }

 private:
  Result<profiles> read_unlocked(std::vector<bool>* password_in_file);
  void move_to_keyring(const remote::Config& config);

  std::string home_;
  std::string path_;
  std::shared_ptr<CredentialStore> secrets_;
  std::mutex profileMu;  // serialises every read-modify-write of the file
};

}  // namespace tovali::app
