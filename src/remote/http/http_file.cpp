#include "remote/http/http_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/crypto.h"
#include "base/http_date.h"
#include "remote/errors.h"
#include "remote/http/http_filename.h"
#include "base/text.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 25s;
constexpr int kMaxRequests = 10;  // the first request and nine redirects

constexpr const char* kGenericFailure =
    "Could not read the HTTP video; check the connection, URL, and HTTPS certificate";
constexpr const char* kWebPage = "This URL returns a web page; use a direct video download URL";
constexpr const char* kNoRanges =
    "This server does not support byte-range requests, which Tovali needs for seeking. Download the "
    "file first or use a server with range support";
constexpr const char* kUnsupportedLogin =
    "This server requires an unsupported login method; Tovali supports HTTP Basic authentication";
constexpr const char* kPreconditionFailed =
    "The HTTP video changed on the server; reopen its URL to refresh the cache";
constexpr const char* kChanged = "The HTTP video changed on the server; reopen its URL";
constexpr const char* kAuthText = "HTTP login required; enter the username and password for this file";

bool parse_int(std::string_view text, std::int64_t& value) {
  auto parsed = strings::ParseInt(text);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// Last-Modified in IMF-fixdate form, or the text as it came when it is no date.
std::string fixdate(const std::string& text) {
  if (auto time = tovali::http::parse_http_date(text)) return tovali::http::http_date(*time);
  return text;
}

// Reads one range's body; it ends with the range's own request context.
class httpRange final : public RangeReader {
 public:
  httpRange(std::unique_ptr<http::Response> body, CancelFunc cancel, AfterDone stop)
      : body_(std::move(body)), cancel_(std::move(cancel)), stop_(std::move(stop)) {}

  ~httpRange() override {
    stop_.reset();
    cancel_();
    body_.reset();
  }

  // The client fails a read that receives nothing for 20 seconds, so a
  // stalled server cannot hold a reader forever.
  Result<std::size_t> Read(std::span<char> buffer) override { return body_->Read(buffer); }

 private:
  std::unique_ptr<http::Response> body_;
  CancelFunc cancel_;
  AfterDone stop_;
};

class emptyRange final : public RangeReader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return fail(errors::eof()); }
};

Error auth_error(std::string source) {
  return Error::with_payload(kAuthText, HTTPAuthError{std::move(source)});
}

}  // namespace

http::RedirectPolicy http_video_redirects(const remote::Config& config) {
  return [user = config.User, password = config.Password](http::Request& next,
                                                          const std::vector<http::Request>& via) -> Status {
    if (static_cast<int>(via.size()) >= kMaxRequests) return fail("too many HTTP redirects");
    auto target = parse_url(next.url);
    if (!target || target->has_user_info) return fail("invalid HTTP redirect");
    auto previous = parse_url(via.back().url);
    if (previous && previous->scheme == "https" && target->scheme != "https") {
      return fail("HTTPS redirect would use an insecure connection");
    }
    next.remove_header("Authorization");
    next.remove_header("Referer");
    if (!user.empty() && httpOrigin(next.url) == httpOrigin(via.front().url)) {
      next.set_header("Authorization", http::basic_authorization(user, password));
    }
    return {};
  };
}

Result<ContentRange> contentRange(const http::Response& response) {
  const Error invalid("Invalid HTTP Content-Range response");
  std::string text = response.header("Content-Range").value_or("");
  if (!text.starts_with("bytes ")) return fail(invalid);
  std::string_view rest = std::string_view(text).substr(6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(invalid);
  std::string_view span = rest.substr(0, slash);
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return fail(invalid);
  ContentRange range;
  if (!parse_int(span.substr(0, dash), range.first) || !parse_int(span.substr(dash + 1), range.last) ||
      !parse_int(rest.substr(slash + 1), range.total)) {
    return fail(invalid);
  }
  if (range.first < 0 || range.last < range.first || range.last >= range.total) return fail(invalid);
  if (auto length = response.content_length(); length && *length != range.last - range.first + 1) {
    return fail(invalid);
  }
  return range;
}

HTTPFile::HTTPFile(remote::Config config, std::shared_ptr<http::Client> client, bool owns_pool,
                   bool allowHTML)
    : config_(std::move(config)), client_(std::move(client)), owns_pool_(owns_pool), allowHTML_(allowHTML) {
  std::tie(ctx_, cancel_) = Context::with_cancel(Context::background());
}

HTTPFile::~HTTPFile() { Close(); }

Result<std::unique_ptr<http::Response>> HTTPFile::request(const ContextPtr& ctx, std::int64_t start,
                                                          std::int64_t end) {
  if (!parse_url(config_.Source)) return fail("Invalid HTTP video URL");
  http::Request request;
  request.url = config_.Source;
  request.set_header("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  request.set_header("Accept-Encoding", "identity");
  request.set_header("User-Agent", "Tovali");
  if (!config_.User.empty()) {
    request.set_header("Authorization", http::basic_authorization(config_.User, config_.Password));
  }
  if (!etag_.empty()) {
    request.set_header("If-Match", etag_);
  } else if (!modified_.empty()) {
    request.set_header("If-Unmodified-Since", modified_);
  }

  auto sent = client_->Do(ctx, std::move(request));
  if (!sent) {
    if (ctx->done()) return fail(ctx->err());
    if (sent.error().as<SourceError>()) return fail(sent.error());
    return fail(kGenericFailure);
  }
  std::unique_ptr<http::Response> response = std::move(*sent);
  const int status = response->status();
  const auto encoding = response->header("Content-Encoding");
  if (status == 206 && (!encoding || *encoding == "identity")) return response;

  const std::string type = strings::AsciiLower(response->header("Content-Type").value_or(""));
  const std::string challenge = strings::AsciiLower(response->header("WWW-Authenticate").value_or(""));
  const std::string answered = response->url();
  response.reset();
  switch (status) {
    case 200:
      return fail(type.starts_with("text/html") ? kWebPage : kNoRanges);
    case 401:
      if (challenge.find("basic") != std::string::npos) {
        return fail(auth_error(httpOrigin(answered) != httpOrigin(config_.Source) ? answered : ""));
      }
      return fail(kUnsupportedLogin);
    case 412:
      return fail(kPreconditionFailed);
    default:
      return fail("HTTP video request failed (" + std::to_string(status) + " " + http::status_text(status) +
                  ")");
  }
}

Status HTTPFile::probe(const ContextPtr& caller) {
  auto [ctx, end] = Context::with_timeout(caller, kProbeTimeout);
  auto response = request(ctx, 0, 1);
  if (!response) {
    end();
    return fail(response.error());
  }
  http::Response& answer = **response;
  auto range = contentRange(answer);
  if (!range || range->first != 0 || range->last != 0) {
    end();
    return fail("The HTTP server did not return a valid byte range for this file");
  }
  if (!allowHTML_ && strings::AsciiLower(answer.header("Content-Type").value_or("")).starts_with("text/html")) {
    end();
    return fail(kWebPage);
  }
  char first = 0;
  if (auto read = answer.Read({&first, 1}); !read) {
    Error error = ctx->done() ? ctx->err() : Error("The HTTP server returned an incomplete video response");
    end();
    return fail(error);
  }

  auto from_header = disposition_filename(answer.header("Content-Disposition").value_or(""));
  std::string candidate;
  if (from_header) {
    candidate = *from_header;
  } else {
    auto answered = parse_url(answer.url());
    candidate = path_base(answered ? answered->path : "");
  }
  const std::string name = video_name(candidate);
  entry_ = Entry{name, "/" + name, range->total, 0, false, true};
  config_.Label = name;

  const std::string etag = answer.header("ETag").value_or("");
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag_ = etag;
  if (auto time = tovali::http::parse_http_date(answer.header("Last-Modified").value_or(""))) {
    modified_ = tovali::http::http_date(*time);
    entry_.Modified = static_cast<std::int64_t>(*time) * 1'000'000'000;
  }
  std::string validators = etag_ + std::string(1, '\0') + modified_;
  if (etag_.empty() && modified_.empty()) validators = crypto::random_hex(16);
  const std::string nul(1, '\0');
  id_ = "http:" + crypto::sha256_hex(config_.Source + nul + config_.User + nul + validators);
  response->reset();
  end();
  return {};
}

Result<std::unique_ptr<RangeReader>> HTTPFile::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                           std::int64_t start, std::int64_t end) {
  if (ctx->done()) return fail(ctx->err());
  if (ctx_->done()) return fail(ctx_->err());
  if (path != entry_.Path) return fail(Error("file does not exist", ErrorKind::not_exist));
  if (start < 0 || start > end || end > entry_.Size) return fail("Invalid HTTP video range");
  if (start == end) return std::unique_ptr<RangeReader>(std::make_unique<emptyRange>());

  auto [request_ctx, cancel] = Context::with_cancel(ctx);
  AfterDone stop = ctx_->after_done([cancel] { cancel(); });
  auto response = request(request_ctx, start, end);
  if (!response) {
    stop.reset();
    cancel();
    return fail(response.error());
  }
  auto range = contentRange(**response);
  Status checked;
  if (!range) {
    checked = fail(range.error());
  } else if (range->first != start || range->last + 1 != end || range->total != entry_.Size) {
    checked = fail("The HTTP server returned the wrong video range; reopen the URL");
  } else {
    const auto etag = (*response)->header("ETag");
    const std::string modified = fixdate((*response)->header("Last-Modified").value_or(""));
    if ((!etag_.empty() && etag && *etag != etag_) ||
        (!modified_.empty() && !modified.empty() && modified != modified_)) {
      checked = fail(kChanged);
    }
  }
  if (!checked) {
    response->reset();
    stop.reset();
    cancel();
    return fail(checked.error());
  }
  return std::unique_ptr<RangeReader>(std::make_unique<httpRange>(std::move(*response), cancel, std::move(stop)));
}

Result<std::unique_ptr<RangeReader>> HTTPFile::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset) {
  return OpenRangeTo(ctx, path, offset, entry_.Size);
}

ReadResult HTTPFile::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) {
  if (offset < 0) return {0, fail("Invalid HTTP video offset")};
  if (buffer.empty()) return {};
  if (offset >= entry_.Size) return {0, fail(errors::eof())};
  const auto want = static_cast<std::int64_t>(
      std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(entry_.Size - offset)));
  auto reader = OpenRangeTo(ctx, path, offset, offset + want);
  if (!reader) return {0, fail(reader.error())};
  ReadResult result = read_full(**reader, buffer.first(static_cast<std::size_t>(want)));
  if (result.status && result.count < buffer.size()) {
    result.status = fail(errors::eof());  // the file ends before the buffer is full
  } else if (!result.status && result.status.error().is(ErrorKind::unexpected_eof)) {
    result.status = fail(errors::eof());  // the body ended early
  }
  return result;
}

Result<std::vector<Entry>> HTTPFile::List(const ContextPtr& ctx, const std::string& path) {
  if (ctx->done()) return fail(ctx->err());
  if (ctx_->done()) return fail(ctx_->err());
  if (path != "/" && !path.empty()) return fail(Error("file does not exist", ErrorKind::not_exist));
  return std::vector<Entry>{entry_};
}

Status HTTPFile::Rename(const ContextPtr&, const std::string&, const std::string&) {
  return fail("HTTP files are read-only; download the video to move it locally");
}

void HTTPFile::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  if (owns_pool_) client_->pool()->CloseIdleConnections();
}

Result<std::shared_ptr<HTTPFile>> openHTTPWithTransport(const ContextPtr& ctx, std::shared_ptr<http::Pool> pool,
                                                        const remote::Config& settings) {
  auto config = NormalizeHTTPConfig(settings);
  if (!config) return fail(config.error());
  auto client = std::make_shared<http::Client>(std::move(pool), http_video_redirects(*config));
  auto file = std::make_shared<HTTPFile>(*config, std::move(client), true);
  if (auto probed = file->probe(ctx); !probed) {
    file->Close();
    return fail(probed.error());
  }
  return file;
}

Result<std::shared_ptr<HTTPFile>> OpenHTTP(const ContextPtr& ctx, const remote::Config& config,
                                           const http::ClientOptions& options) {
  return openHTTPWithTransport(ctx, std::make_shared<http::Pool>(options), config);
}

Result<std::shared_ptr<HTTPFile>> OpenHTTP(const ContextPtr& ctx, const remote::Config& config) {
  return OpenHTTP(ctx, config, http::ClientOptions{});
}

}  // namespace tovali::remote
