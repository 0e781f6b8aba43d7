// The loopback HTTP server: "/<token>/<key>" serves a registered file
// through a Reader, so every byte comes from the block cache.
#include "base/crypto.h"
#include "base/http_content.h"
#include "stream/loopback.h"
#include "stream/reader.h"
#include "stream/scheduler.h"

namespace tovali::stream {
namespace {

std::vector<std::string> PathSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segments;
  while (true) {
    auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool Readable(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

Loopback::~Loopback() { Close(); }

Status Loopback::Start() {
  std::string token = crypto::RandomHex(32);
  auto server = http::Server::Listen(
      "127.0.0.1", 0, [this](http::ResponseWriter& w, const http::Request& r) { Serve(w, r); },
      // Players only read: a request with a body or another method is
      // refused from its header, before the token is even looked at.
      http::ServerOptions{.header_timeout = std::chrono::seconds(5),
                          .idle_timeout = std::chrono::seconds(30),
                          .body_limit = 0,
                          .methods = {"GET", "HEAD"},
                          .authenticates =
                              [token](const http::Request& r) {
                                return PathSegments(r.path).front() == token;
                              }});
  if (!server) return Fail(server.error());
  bool closed;
  {
    MutexLock lock(mu_);
    closed = closed_;
    if (!closed) {
      token_ = std::move(token);
      base_ = "http://" + (*server)->Address();
      server_ = std::move(*server);
    }
  }
  if (closed) {
    (void)(*server)->Close();
    return Fail(errors::Canceled());
  }
  return {};
}

void Loopback::Close() {
  std::unique_ptr<http::Server> server;
  {
    MutexLock lock(mu_);
    closed_ = true;
    server = std::move(server_);
  }
  if (server) (void)server->Close();
}

std::string Loopback::Base() {
  MutexLock lock(mu_);
  return base_;
}

std::string Loopback::Token() {
  MutexLock lock(mu_);
  return token_;
}

std::string Loopback::Url(const File& file, bool background_flag) {
  MutexLock lock(mu_);
  std::string url = base_ + "/" + token_ + "/" + file.key;
  if (background_flag) url += "?background=1";
  return url;
}

void Loopback::Publish(const File& file) {
  MutexLock lock(mu_);
  files_[file.key] = file;
}

std::optional<File> Loopback::Lookup(const std::string& key) {
  MutexLock lock(mu_);
  auto found = files_.find(key);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void Loopback::Serve(http::ResponseWriter& w, const http::Request& r) {
  if (!Readable(r)) {
    w.WriteHeader(405);
    return;
  }
  auto segments = PathSegments(r.path);
  std::optional<File> file;
  if (segments.size() == 2 && segments[0] == Token()) file = Lookup(segments[1]);
  if (!file) {
    http::WriteNotFound(w);
    return;
  }
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Cache-Control", "private, no-store");

  Reader reader(scheduler_, *file, r.ctx, r.QueryValue("background") == "1");
  AfterDone capture_ends;
  CancelFunc end_capture_scope;
  if (std::string id = r.QueryValue("capture"); !id.empty()) {
    auto capture = FindCapture(id);
    if (!capture || capture->Source().key != file->key) {
      http::WriteNotFound(w);
      return;
    }
    ContextPtr scope;
    std::tie(scope, end_capture_scope) = Context::WithCancel(r.ctx);
    capture_ends = capture->Ctx()->WhenDone([end = end_capture_scope] { end(); });
    reader.ctx = scope;
    reader.capture = capture;
  }
  SetReaderEnd(reader, r, file->Size());
  http::ServeContent(w, r, file->entry.modified, reader);
  capture_ends.reset();
  if (end_capture_scope) end_capture_scope();
}

void Loopback::ServeFile(http::ResponseWriter& w, const http::Request& r, const File& file,
                         const std::string& content_type) {
  if (!Readable(r)) {
    w.WriteHeader(405);
    return;
  }
  w.Headers().Set("Content-Type", content_type);
  Reader reader(scheduler_, file, r.ctx, false);
  SetReaderEnd(reader, r, file.Size());
  http::ServeContent(w, r, file.entry.modified, reader);
}

}  // namespace tovali::stream
