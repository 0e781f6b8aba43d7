#include "remote/webdav/webdav.h"

#include <iterator>
#include <optional>

#include "base/crypto.h"
#include "base/paths.h"
#include "remote/errors.h"
#include "remote/http/http_file.h"
#include "remote/http/http_transfer.h"
#include "remote/http/http_url.h"
#include "remote/webdav/webdav_listing.h"

namespace tovali::remote {
namespace {

constexpr int kMaxRequests = 5;  // the first request and four redirects
// Files whose download was probed are kept for later reads, up to this many.
constexpr std::size_t kMaxKeptFiles = 32;
constexpr std::size_t kReadPiece = 64 * 1024;

// The properties a listing needs and no more, so that servers need not
// compute expensive ones (quotas, checksums) for every item.
constexpr std::string_view kPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/>"
    "</D:prop></D:propfind>\n";

Error NotExist() { return Error("file does not exist", ErrorKind::kNotExist); }

Error LoginFailed() { return SourceFailure("WebDAV login failed; check the user name and password"); }

Error TooLarge() {
  return SourceFailure("This WebDAV folder listing exceeds the " + std::to_string(webdav::kMaxMultistatus >> 20) +
                       " MiB limit");
}

// Whether `url` stays inside the WebDAV root: same origin, no user
// information, and a path below the root's without "." or ".." segments,
// which a server could resolve to somewhere else.
bool UnderRoot(const std::string& root, const std::string& root_path, const std::string& url) {
  auto parts = ParseUrl(url);
  if (!parts || parts->has_user_info || HttpOrigin(url) != HttpOrigin(root)) return false;
  std::string_view rest = parts->path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return (parts->path + "/").starts_with(root_path);
}

// The sentence for an answer that is not the one asked for.
Error StatusError(int status, std::string_view action) {
  switch (status) {
    case 401:
      return LoginFailed();
    case 403:
      return Error::WithPayload("The WebDAV server does not allow this", SourceError{},
                                ErrorKind::kPermissionDenied);
    case 404:
      return NotExist();
    default:
      return SourceFailure("WebDAV " + std::string(action) + " failed (HTTP " + std::to_string(status) + " " +
                           http::StatusText(status) + ")");
  }
}

}  // namespace

WebDavFs::WebDavFs(remote::Config config, const http::ClientOptions& options)
    : config_(std::move(config)), root_(config_.source), pool_(std::make_shared<http::Pool>(options)) {
  auto parts = ParseUrl(root_);
  root_path_ = parts ? parts->path : "/";
  if (!root_path_.ends_with('/')) root_path_ += '/';
  const std::string nul(1, '\0');
  id_ = "webdav:" + crypto::Sha256Hex(root_ + nul + config_.user);

  auto policy = [root = root_, root_path = root_path_](http::Request& next,
                                                        const std::vector<http::Request>& via) -> Status {
    if (static_cast<int>(via.size()) >= kMaxRequests || !UnderRoot(root, root_path, next.url)) {
      return Fail(SourceFailure("The WebDAV server redirected outside its WebDAV address; enter the final address"));
    }
    next.RemoveHeader("Referer");
    return {};
  };
  // The guard holds copies, not the source: downloads keep the client and
  // may outlive it.
  std::optional<http::Login> login;
  if (!config_.user.empty()) login = http::Login{config_.user, config_.password};
  // Once the server is seen to ask for Basic alone, the login goes with the
  // first request, saving every later request the round trip of a challenge.
  auto basic_only = std::make_shared<std::atomic<bool>>(false);
  auto guard = [root = root_, root_path = root_path_, login, basic_only](
                   const ContextPtr& ctx, const std::shared_ptr<http::Pool>& pool,
                   const http::Request& request) -> Result<std::unique_ptr<http::Transfer>> {
    if (!UnderRoot(root, root_path, request.url)) {
      return Fail(SourceFailure("A WebDAV request left the server's WebDAV address"));
    }
    http::Request guarded = request;
    guarded.RemoveHeader("Authorization");
    guarded.RemoveHeader("Referer");
    guarded.login = login;
    if (guarded.login) guarded.login->basic_only = *basic_only;
    auto sent = http::Transfer::Send(ctx, pool, guarded);
    if (sent && (*sent)->StatusCode() != 401 && (*sent)->ChallengedForBasicOnly()) *basic_only = true;
    return sent;
  };
  client_ = std::make_shared<http::Client>(pool_, std::move(policy), std::move(guard));
}

WebDavFs::~WebDavFs() { Close(); }

std::string WebDavFs::UrlOf(const std::string& path, bool folder) const {
  std::string clean = paths::Clean("/" + path);
  std::string url = root_ + EscapePath(clean.substr(1));
  if (folder && clean != "/") url += '/';
  return url;
}

Error WebDavFs::RequestError(const ContextPtr& ctx, const Error& error) const {
  if (ctx->Done()) return ctx->Err();
  if (closed_) return errors::Canceled();
  if (error.As<SourceError>()) return error;
  return SourceFailure(
      "Could not reach the WebDAV server; check the address, the connection and the HTTPS certificate");
}

Result<std::vector<Entry>> WebDavFs::List(const ContextPtr& ctx, const std::string& path) {
  if (closed_) return Fail(errors::Canceled());
  const std::string folder = paths::Clean("/" + path);
  http::Request request;
  request.method = "PROPFIND";
  request.url = UrlOf(folder, true);
  request.SetHeader("Depth", "1");
  request.SetHeader("Content-Type", "application/xml; charset=utf-8");
  request.body = kPropfind;
  auto sent = client_->Do(ctx, std::move(request));
  if (!sent) return Fail(RequestError(ctx, sent.error()));
  http::Response& answer = **sent;
  const int status = answer.StatusCode();
  if (status == 200 || status == 405 || status == 501) {
    return Fail(SourceFailure("This address is not a WebDAV folder; check the server's WebDAV address"));
  }
  if (status != 207) return Fail(StatusError(status, "listing"));
  if (auto length = answer.ContentLength(); length && *length > static_cast<std::int64_t>(webdav::kMaxMultistatus)) {
    return Fail(TooLarge());
  }

  // Items are named relative to the folder that answered, which a redirect
  // inside the root may have changed.
  std::string answered = root_path_ + (folder == "/" ? "" : folder.substr(1) + "/");
  if (auto parts = ParseUrl(answer.Url())) answered = parts->path.ends_with('/') ? parts->path : parts->path + "/";
  webdav::MultistatusParser parser(answered, folder);
  std::string buffer(kReadPiece, '\0');
  std::size_t total = 0;
  for (;;) {
    auto n = answer.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) break;
      return Fail(RequestError(ctx, n.error()));
    }
    total += *n;
    if (total > webdav::kMaxMultistatus) return Fail(TooLarge());
    if (auto fed = parser.Feed(std::string_view(buffer.data(), *n), false); !fed) return Fail(fed.error());
  }
  if (auto fed = parser.Feed({}, true); !fed) return Fail(fed.error());
  std::vector<Entry> entries = parser.TakeEntries();
  SortEntries(entries);
  return entries;
}

Status WebDavFs::Rename(const ContextPtr& ctx, const std::string& from_path, const std::string& to_path) {
  if (closed_) return Fail(errors::Canceled());
  const std::string from = paths::Clean("/" + from_path);
  const std::string to = paths::Clean("/" + to_path);
  if (from == "/" || to == "/" || from == to) {
    return Fail(SourceFailure("Choose a different file or folder destination"));
  }
  http::Request request;
  request.method = "MOVE";
  request.url = UrlOf(from, false);
  request.SetHeader("Destination", UrlOf(to, false));
  // Never replace what is there.
  request.SetHeader("Overwrite", "F");
  auto sent = client_->Do(ctx, std::move(request));
  if (!sent) return Fail(RequestError(ctx, sent.error()));
  const int status = (*sent)->StatusCode();
  sent->reset();
  Forget(from);
  switch (status) {
    case 201:
    case 204:
      return {};
    case 412:
      return Fail(Error::WithPayload("Destination already exists", SourceError{}, ErrorKind::kExists));
    case 409:
      return Fail(SourceFailure("The destination folder does not exist on the WebDAV server"));
    case 423:
      return Fail(SourceFailure("The file is locked on the WebDAV server"));
    default:
      return Fail(StatusError(status, "rename"));
  }
}

Result<std::shared_ptr<HttpFile>> WebDavFs::FileAt(const ContextPtr& ctx, const std::string& path) {
  const std::string clean = paths::Clean("/" + path);
  if (clean == "/") return Fail(NotExist());
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(errors::Canceled());
    if (auto it = files_.find(clean); it != files_.end()) return it->second;
  }
  remote::Config download;
  download.source = UrlOf(clean, false);
  download.protocol = "webdav";
  download.path = "/";
  // Servers label files as they please; a video sent as a web page still plays.
  auto file = std::make_shared<HttpFile>(download, client_, false, true);
  if (auto probed = file->Probe(ctx); !probed) {
    file->Close();
    return Fail(probed.error());
  }
  MutexLock lock(mu_);
  if (closed_) {
    file->Close();
    return Fail(errors::Canceled());
  }
  auto [it, added] = files_.try_emplace(clean, file);
  if (added && files_.size() > kMaxKeptFiles) {
    // Readers still holding a dropped download finish with it.
    files_.erase(it == files_.begin() ? std::next(files_.begin()) : files_.begin());
  }
  return it->second;
}

void WebDavFs::Forget(const std::string& path) {
  MutexLock lock(mu_);
  const std::string below = path + "/";
  std::erase_if(files_, [&](const auto& kept) { return kept.first == path || kept.first.starts_with(below); });
}

Result<std::unique_ptr<RangeReader>> WebDavFs::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                           std::int64_t offset, std::int64_t end) {
  auto file = FileAt(ctx, path);
  if (!file) return Fail(file.error());
  auto reader = (*file)->OpenRangeTo(ctx, (*file)->VideoEntry().path, offset, end);
  // A file that changed on the server is probed again at the next read.
  if (!reader && !ctx->Done()) Forget(paths::Clean("/" + path));
  return reader;
}

Result<std::unique_ptr<RangeReader>> WebDavFs::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset) {
  auto file = FileAt(ctx, path);
  if (!file) return Fail(file.error());
  return OpenRangeTo(ctx, path, offset, (*file)->VideoEntry().size);
}

ReadResult WebDavFs::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) {
  auto file = FileAt(ctx, path);
  if (!file) return {0, Fail(file.error())};
  ReadResult result = (*file)->ReadAt(ctx, (*file)->VideoEntry().path, buffer, offset);
  if (!result.status && !result.Eof() && !ctx->Done()) Forget(paths::Clean("/" + path));
  return result;
}

void WebDavFs::Close() {
  if (closed_.exchange(true)) return;
  std::map<std::string, std::shared_ptr<HttpFile>> files;
  {
    MutexLock lock(mu_);
    files.swap(files_);
  }
  for (auto& [path, file] : files) file->Close();
  pool_->CloseIdleConnections();
}

Result<std::shared_ptr<WebDavFs>> OpenWebDav(const ContextPtr& ctx, const Config& settings,
                                             const http::ClientOptions& options) {
  auto config = NormalizeWebDavConfig(settings);
  if (!config) return Fail(config.error());
  auto source = std::make_shared<WebDavFs>(*config, options);
  // The start folder is listed at once, so that a wrong address or login is
  // reported when the user connects rather than at the first listing.
  if (auto listed = source->List(ctx, config->path); !listed) {
    source->Close();
    return Fail(listed.error());
  }
  return source;
}

Result<std::shared_ptr<WebDavFs>> OpenWebDav(const ContextPtr& ctx, const Config& config) {
  return OpenWebDav(ctx, config, http::ClientOptions{});
}

}  // namespace tovali::remote
