// The WebDAV source: a folder shared over WebDAV (Nextcloud, ownCloud, NAS
// web shares, Apache, rclone) below one root URL. Folders are listed with
// PROPFIND, files are read with byte ranges through the HTTP video source's
// code, and renames are MOVEs that never replace. Every request passes one
// guard that adds the login (Basic or Digest, answered by libcurl) and
// refuses any address outside the root, redirects included.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "remote/entry.h"
#include "remote/fs.h"
#include "remote/http/http_client.h"

namespace tovali::remote {

class HttpFile;

// The settings in the one form that is saved and compared: `source` is the
// WebDAV root URL, path ending in "/" (a pasted Nextcloud or ownCloud link is
// cut back to its WebDAV root, its folder becoming the start folder), with
// host and label derived from it.
[[nodiscard]] Result<Config> NormalizeWebDavConfig(Config config);

class WebDavFs final : public Fs, public RangeFs, public BoundedRangeFs {
 public:
  // Built by OpenWebDav from normalised settings.
  WebDavFs(remote::Config config, const http::ClientOptions& options);
  ~WebDavFs() override;
  WebDavFs(const WebDavFs&) = delete;
  WebDavFs& operator=(const WebDavFs&) = delete;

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

  remote::Config Config() const { return config_; }

 private:
  // The address of a path of the source; folders end in "/".
  std::string UrlOf(const std::string& path, bool folder) const;
  // The download behind one file, probed once and kept for later reads.
  [[nodiscard]] Result<std::shared_ptr<HttpFile>> FileAt(const ContextPtr& ctx, const std::string& path)
      EXCLUDES(mu_);
  void Forget(const std::string& path) EXCLUDES(mu_);
  Error RequestError(const ContextPtr& ctx, const Error& error) const;

  // Set before the source is shared, read-only afterwards.
  remote::Config config_;
  std::string root_;           // the root URL, path ending in "/"
  std::string root_path_;      // its path, percent-decoded
  std::string id_;
  std::shared_ptr<http::Pool> pool_;
  std::shared_ptr<http::Client> client_;
  std::atomic<bool> closed_{false};

  Mutex mu_;
  std::map<std::string, std::shared_ptr<HttpFile>> files_ GUARDED_BY(mu_);  // by path
};

// Normalises the settings, lists the start folder (which checks the address
// and the login) and returns the source.
[[nodiscard]] Result<std::shared_ptr<WebDavFs>> OpenWebDav(const ContextPtr& ctx, const Config& config);
// The same with other client options (tests: their own trust anchors).
[[nodiscard]] Result<std::shared_ptr<WebDavFs>> OpenWebDav(const ContextPtr& ctx, const Config& config,
                                                           const http::ClientOptions& options);

}  // namespace tovali::remote
