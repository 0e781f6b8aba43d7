// The File Browser source: a self-hosted web file manager reached through
// its JSON API. It signs in with a user name and password and keeps the
// session token fresh, lists and renames through the resources API, and
// plays files through the raw-download API with the HTTP video machinery.
// Every request it sends passes one guard that attaches the token and
// refuses to leave the configured server.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/tasks.h"
#include "remote/entry.h"
#include "remote/filebrowser/filebrowser_api.h"
#include "remote/fs.h"
#include "remote/http/http_client.h"

namespace tovali::remote {

class HttpFile;

// The settings in the one form that is saved and compared: the server URL
// (a pasted folder, login or files link cut back to the installation, path
// ending in "/"), the start folder, host and label derived from it.
[[nodiscard]] Result<Config> NormalizeFileBrowserConfig(Config config);

class FileBrowserFs final : public Fs,
                            public RangeFs,
                            public BoundedRangeFs,
                            public EntryFs,
                            public std::enable_shared_from_this<FileBrowserFs> {
 public:
  // Built by OpenFileBrowser, which signs in before handing it out.
  FileBrowserFs(remote::Config config, const http::ClientOptions& options);
  ~FileBrowserFs() override;
  FileBrowserFs(const FileBrowserFs&) = delete;
  FileBrowserFs& operator=(const FileBrowserFs&) = delete;

  void Close() override;
  std::string Id() override { return id_; }
  [[nodiscard]] Result<std::vector<Entry>> List(const ContextPtr& ctx, const std::string& path) override;
  ReadResult ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                    std::int64_t offset) override;
  [[nodiscard]] Status Rename(const ContextPtr& ctx, const std::string& from, const std::string& to) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRange(const ContextPtr& ctx, const std::string& path,
                                                               std::int64_t offset) override;
  [[nodiscard]] Result<std::unique_ptr<RangeReader>> OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                                 std::int64_t offset, std::int64_t end) override;
  // A source bound to one listed entry; its reads skip the lookup of the
  // listing (the stream cache binds each played entry this way).
  std::shared_ptr<Fs> ForEntry(const Entry& entry) override;

  remote::Config Config() const { return config_; }
  // The account may not rename.
  bool ReadOnly() EXCLUDES(mu_);

  // The first login; also sets the identity from the account.
  [[nodiscard]] Status SignIn(const ContextPtr& ctx) EXCLUDES(mu_);
  // The download behind one entry, probed once and shared by its readers.
  [[nodiscard]] Result<std::shared_ptr<HttpFile>> MediaFile(const ContextPtr& ctx, const Entry& entry)
      EXCLUDES(mu_);

 private:
  struct Media;

  // A usable token; `rejected` is one the server has just refused.
  [[nodiscard]] Result<std::string> Token(const ContextPtr& ctx, const std::string& rejected) EXCLUDES(mu_);
  void Authenticate(std::string old_token, filebrowser::Claims old_claims) EXCLUDES(mu_);
  [[nodiscard]] Result<std::string> AuthRequest(const ContextPtr& ctx, std::string_view kind,
                                                const std::string& token, std::string body);
  // The guard every API request of the client passes.
  [[nodiscard]] Result<std::unique_ptr<http::Transfer>> RoundTrip(const ContextPtr& ctx,
                                                                  const std::shared_ptr<http::Pool>& pool,
                                                                  const http::Request& request) EXCLUDES(mu_);
  [[nodiscard]] Result<filebrowser::Folder> FetchFolder(const ContextPtr& ctx, const std::string& path);
  Error RequestError(const ContextPtr& ctx, const Error& error) const;
  [[nodiscard]] Result<Entry> Bound(const std::string& path) EXCLUDES(mu_);
  void Probe(std::shared_ptr<Media> media, std::string key, Entry entry, ContextPtr ctx) EXCLUDES(mu_);
  // A context that ends with the caller's or with the source.
  std::pair<ContextPtr, CancelFunc> Joined(const ContextPtr& ctx, AfterDone& stop) const;

  // Set before the source is shared, read-only afterwards.
  remote::Config config_;
  std::string base_;  // the server URL, path ending in "/"
  std::string id_;
  std::shared_ptr<http::Pool> pool_;
  std::shared_ptr<http::Client> client_;
  ContextPtr ctx_;  // lives as long as the source; Close ends it
  CancelFunc cancel_;
  std::atomic<bool> close_once_{false};
  WaitGroup tasks_;  // logins and download probes running in the background

  // Never held during network I/O.
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string value_ GUARDED_BY(mu_);  // the session token, empty before the first login
  filebrowser::Claims claims_ GUARDED_BY(mu_);
  Clock::time_point renew_at_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> auth_busy_ GUARDED_BY(mu_);  // the login in progress, if any
  Status auth_err_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> auth_failed_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Media>> media_ GUARDED_BY(mu_);
  // The files of the folder listed last, by path, for reads by path.
  struct Known {
    std::string path;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    bool video = false;
  };
  std::vector<Known> known_ GUARDED_BY(mu_);
};

// Normalises the settings, signs in and returns the source.
[[nodiscard]] Result<std::shared_ptr<FileBrowserFs>> OpenFileBrowser(const ContextPtr& ctx, const Config& config);
// The same with other client options (tests: their own trust anchors).
[[nodiscard]] Result<std::shared_ptr<FileBrowserFs>> OpenFileBrowser(const ContextPtr& ctx, const Config& config,
                                                                     const http::ClientOptions& options);

}  // namespace tovali::remote
