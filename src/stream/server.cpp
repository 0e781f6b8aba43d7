// The loopback HTTP server: "/<token>/<key>" serves a registered file
// through a Reader, so every byte comes from the block store.
#include "base/crypto.h"
#include "base/http_content.h"
#include "stream/reader.h"
#include "stream/store.h"

namespace tovali::stream {
namespace {

constexpr const char* NotFound = "404 page not found";

std::vector<std::string> pathSegments(std::string_view path) {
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

bool readable(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

Status Store::Start() {
  auto server = http::Server::Listen(
      "127.0.0.1", 0, [this](http::ResponseWriter& w, const http::Request& r) { serve(w, r); },
      // Players only read: a request with a body or another method is
      // refused from its header, before the token is even looked at.
      http::ServerOptions{.header_timeout = std::chrono::seconds(5),
                          .idle_timeout = std::chrono::seconds(30),
                          .body_limit = 0,
                          .methods = {"GET", "HEAD"}});
  if (!server) return fail(server.error());
  std::string token = crypto::random_hex(32);
  std::lock_guard lock(mu_);
  if (closed_) {
    (void)(*server)->Close();
    return fail(errors::canceled());
  }
  token_ = std::move(token);
  base_ = "http://" + (*server)->address();
  server_ = std::move(*server);
  return {};
}

std::string Store::Base() {
  std::lock_guard lock(mu_);
  return base_;
}

std::string Store::Token() {
  std::lock_guard lock(mu_);
  return token_;
}

std::string Store::URL(const File& file, bool background_flag) {
  std::lock_guard lock(mu_);
  std::string url = base_ + "/" + token_ + "/" + file.Key;
  if (background_flag) url += "?background=1";
  return url;
}

void Store::serve(http::ResponseWriter& w, const http::Request& r) {
  if (!readable(r)) {
    w.write_header(405);
    return;
  }
  auto segments = pathSegments(r.path);
  std::optional<File> file;
  if (segments.size() == 2 && segments[0] == Token()) file = Lookup(segments[1]);
  if (!file) {
    http::error(w, NotFound, 404);
    return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "private, no-store");

  Reader reader(*this, *file, r.ctx, r.query_value("background") == "1");
  AfterDone captureEnds;
  CancelFunc endCaptureScope;
  if (std::string id = r.query_value("capture"); !id.empty()) {
    auto capture = findCapture(id);
    if (!capture || capture->file().Key != file->Key) {
      http::error(w, NotFound, 404);
      return;
    }
    ContextPtr scope;
    std::tie(scope, endCaptureScope) = Context::with_cancel(r.ctx);
    captureEnds = capture->ctx()->after_done([end = endCaptureScope] { end(); });
    reader.Ctx = scope;
    reader.capture = capture;
  }
  setReaderEnd(reader, r, file->Size());
  http::serve_content(w, r, file->Entry.Modified, reader);
  captureEnds.reset();
  if (endCaptureScope) endCaptureScope();
}

void Store::ServeFile(http::ResponseWriter& w, const http::Request& r, const File& file,
                      const std::string& content_type) {
  if (!readable(r)) {
    w.write_header(405);
    return;
  }
  w.header().set("Content-Type", content_type);
  Reader reader(*this, file, r.ctx, false);
  setReaderEnd(reader, r, file.Size());
  http::serve_content(w, r, file.Entry.Modified, reader);
}

}  // namespace tovali::stream
