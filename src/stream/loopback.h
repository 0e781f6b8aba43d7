// The loopback HTTP server: the per-run token, the base URL, the registered
// files it serves through Readers, and the captures with their own URLs.
//
// Locks: mu_ is a leaf; nothing else is taken while it is held, and it is
// never held while the HTTP server starts, stops or answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/http_server.h"
#include "base/mutex.h"
#include "stream/capture.h"
#include "stream/file.h"

namespace tovali::stream {

class Scheduler;

class Loopback {
 public:
  // Readers of served files fetch through `scheduler`, which must outlive this.
  explicit Loopback(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Starts the HTTP server on 127.0.0.1 with a port the system chooses.
  Status Start() EXCLUDES(mu_);
  // Refuses further requests and stops the server; later Starts fail. Later calls do nothing.
  void Close() EXCLUDES(mu_);

  // "http://127.0.0.1:port", or empty before Start.
  std::string Base() EXCLUDES(mu_);
  // The per-run token in every loopback URL.
  std::string Token() EXCLUDES(mu_);
  // The file's loopback URL; the background form asks for background priority.
  std::string Url(const File& file, bool background) EXCLUDES(mu_);

  // Makes the file servable under its key.
  void Publish(const File& file) EXCLUDES(mu_);
  // The published file of a key.
  std::optional<File> Lookup(const std::string& key) EXCLUDES(mu_);

  // Serves one file on a request received by another HTTP server (GET and HEAD only).
  void ServeFile(http::ResponseWriter& w, const http::Request& r, const File& file,
                 const std::string& content_type);

  // Registers a capture under a new id; urgent ones read at foreground priority.
  CaptureRun RegisterCapture(const ContextPtr& ctx, const File& file, bool urgent) EXCLUDES(mu_);
  // The registered capture of an id, if any.
  std::shared_ptr<Capture> FindCapture(const std::string& id) EXCLUDES(mu_);

 private:
  void Serve(http::ResponseWriter& w, const http::Request& r);

  Scheduler& scheduler_;

  Mutex mu_;
  std::unordered_map<std::string, File> files_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Capture>> captures_ GUARDED_BY(mu_);
  std::uint64_t serial_ GUARDED_BY(mu_) = 0;  // capture ids
  std::string base_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_ GUARDED_BY(mu_);  // set by Start, taken by Close
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tovali::stream
