// The HTTP video source: one file behind a direct http:// or https:// URL,
// listed as a source with a single entry and read with byte-range requests.
// Its identity is pinned by the server's validators (a strong ETag or the
// Last-Modified date), and a file that changes under it is noticed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "remote/entry.h"
#include "remote/fs.h"
#include "remote/http/http_client.h"
#include "remote/http/http_url.h"

namespace tovali::remote {

class HttpFile final : public Fs, public RangeFs, public BoundedRangeFs {
 public:
  // `owns_pool`: Close also closes the client's idle connections.
  // `allowHTML`: a text/html answer is accepted (File Browser downloads).
  HttpFile(remote::Config config, std::shared_ptr<http::Client> client, bool owns_pool,
           bool allow_html = false);
  ~HttpFile() override;

  // Asks for the first `head` bytes and learns name, size, validators and
  // identity. Runs once, before the source is handed out. The bytes after the
  // first stay on their connection for the first read from the start of the
  // file, which so needs no request of its own.
  [[nodiscard]] Status Probe(const ContextPtr& ctx, std::int64_t head = 1);
  // A GET for [start, end) with the source's login and validators; only a
  // 206 answer in identity encoding is returned.
  [[nodiscard]] Result<std::unique_ptr<http::Response>> Request(const ContextPtr& ctx, std::int64_t start,
                                                  std::int64_t end);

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

  // The normalised settings; after the probe their Label is the file name.
  remote::Config Config() const { return config_; }
  const Entry& VideoEntry() const { return entry_; }

 private:
  struct Head;
  // The request without a look at its answer, which Accept checks.
  [[nodiscard]] Result<std::unique_ptr<http::Response>> Send(const ContextPtr& ctx, std::int64_t start,
                                               std::int64_t end);
  [[nodiscard]] Result<std::unique_ptr<http::Response>> Accept(const ContextPtr& ctx,
                                                 Result<std::unique_ptr<http::Response>> sent);
  std::unique_ptr<Head> TakeHead() EXCLUDES(head_mu_);

  // Written only by the constructor and the probe, before the source is
  // shared; read-only afterwards.
  remote::Config config_;
  std::shared_ptr<http::Client> client_;
  bool owns_pool_;
  bool allow_html_;
  Entry entry_;
  std::string id_;
  std::string etag_;
  std::string modified_;  // Last-Modified as an IMF-fixdate, or empty

  Mutex head_mu_;
  std::unique_ptr<Head> head_ GUARDED_BY(head_mu_);  // what the probe kept, until a read takes it

  ContextPtr ctx_;  // lives as long as the source; Close ends it
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

// The redirect policy of HTTP videos: at most ten requests, http(s) only, no
// user information, no step down from https, and the Basic login sent again
// only to the origin of the first request.
http::RedirectPolicy HttpVideoRedirects(const remote::Config& config);

// Opens the video with the process-wide default connection settings.
[[nodiscard]] Result<std::shared_ptr<HttpFile>> OpenHttp(const ContextPtr& ctx, const remote::Config& config);
// The same with other client options (tests: their own trust anchors).
[[nodiscard]] Result<std::shared_ptr<HttpFile>> OpenHttp(const ContextPtr& ctx, const remote::Config& config,
                                           const http::ClientOptions& options);
[[nodiscard]] Result<std::shared_ptr<HttpFile>> OpenHttpWithTransport(const ContextPtr& ctx,
                                                        std::shared_ptr<http::Pool> pool,
                                                        const remote::Config& config);
// Opens the video through a pool its caller keeps from one video to the next:
// closing the file leaves the pool's idle connections open, so opening the
// same server again skips a connection set-up (over a WAN link, one round
// trip and more for TLS).
[[nodiscard]] Result<std::shared_ptr<HttpFile>> OpenHttpInPool(const ContextPtr& ctx,
                                                 std::shared_ptr<http::Pool> pool,
                                                 const remote::Config& config);

// The Content-Range of a 206 answer as first, last and total byte.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};
[[nodiscard]] Result<ContentRange> ParseContentRange(const http::Response& response);

}  // namespace tovali::remote
