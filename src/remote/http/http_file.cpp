#include "remote/http/http_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "base/crypto.h"
#include "base/http_date.h"
#include "remote/errors.h"
#include "remote/http/http_filename.h"
#include "base/text.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 25s;
// A video's first bytes, the header a player reads first, come with the
// probe: 1 MiB, the first request of a playing reader. They wait on their
// connection this long for a read to take them.
constexpr std::int64_t kPlayerHead = 1 << 20;
constexpr auto kHeadKept = 10s;
constexpr int kMaxRequests = 10;  // the first request and nine redirects

constexpr const char* kInvalidUrl = "Invalid HTTP video URL";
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

bool ParseInt(std::string_view text, std::int64_t& value) {
  auto parsed = strings::ParseInt(text);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// Last-Modified in IMF-fixdate form, or the text as it came when it is no date.
std::string Fixdate(const std::string& text) {
  if (auto time = tovali::http::ParseHttpDate(text)) return tovali::http::HttpDate(*time);
  return text;
}

// Reads one range's body; it ends with the range's own request context.
class HttpRange final : public RangeReader {
 public:
  HttpRange(std::unique_ptr<http::Response> body, CancelFunc cancel, AfterDone stop)
      : body_(std::move(body)), cancel_(std::move(cancel)), stop_(std::move(stop)) {}

  ~HttpRange() override {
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

class EmptyRange final : public RangeReader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail(errors::Eof()); }
};

// Reads the probe's kept bytes [0, end): the first byte the probe read, then
// the rest of its body.
class HeadRange final : public RangeReader {
 public:
  HeadRange(std::unique_ptr<http::Response> body, CancelFunc cancel, char first, std::int64_t end,
            AfterDone stop)
      : body_(std::move(body), std::move(cancel), std::move(stop)), first_(first), left_(end) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (left_ == 0) return Fail(errors::Eof());
    if (buffer.empty()) return std::size_t{0};
    if (!first_sent_) {
      first_sent_ = true;
      buffer[0] = first_;
      left_ -= 1;
      return std::size_t{1};
    }
    auto read = body_.Read(buffer.first(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), left_))));
    if (read) left_ -= static_cast<std::int64_t>(*read);
    return read;
  }

 private:
  HttpRange body_;
  char first_;
  bool first_sent_ = false;
  std::int64_t left_;
};

Error AuthError(std::string source) {
  return Error::WithPayload(kAuthText, HttpAuthError{std::move(source)});
}

}  // namespace

struct HttpFile::Head {
  Head(std::unique_ptr<http::Response> response, CancelFunc stop, char byte, std::int64_t bytes)
      : body(std::move(response)), cancel(std::move(stop)), first(byte), end(bytes) {}
  ~Head() {
    cancel();
    body.reset();
  }
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  std::unique_ptr<http::Response> body;  // after its first byte
  CancelFunc cancel;                      // ends the body's own context
  char first;
  std::int64_t end;  // the bytes [0, end) are kept
  Clock::time_point received = Clock::now();
};

http::RedirectPolicy HttpVideoRedirects(const remote::Config& config) {
  return [user = config.user, password = config.password](http::Request& next,
                                                          const std::vector<http::Request>& via) -> Status {
    if (static_cast<int>(via.size()) >= kMaxRequests) return Fail("too many HTTP redirects");
    auto target = ParseUrl(next.url);
    if (!target || target->has_user_info) return Fail("invalid HTTP redirect");
    auto previous = ParseUrl(via.back().url);
    if (previous && previous->scheme == "https" && target->scheme != "https") {
      return Fail("HTTPS redirect would use an insecure connection");
    }
    next.RemoveHeader("Authorization");
    next.RemoveHeader("Referer");
    if (!user.empty() && HttpOrigin(next.url) == HttpOrigin(via.front().url)) {
      next.SetHeader("Authorization", http::BasicAuthorization(user, password));
    }
    return {};
  };
}

Result<ContentRange> ParseContentRange(const http::Response& response) {
  const Error invalid("Invalid HTTP Content-Range response");
  std::string text = response.Header("Content-Range").value_or("");
  if (!text.starts_with("bytes ")) return Fail(invalid);
  std::string_view rest = std::string_view(text).substr(6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(invalid);
  std::string_view span = rest.substr(0, slash);
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return Fail(invalid);
  ContentRange range;
  if (!ParseInt(span.substr(0, dash), range.first) || !ParseInt(span.substr(dash + 1), range.last) ||
      !ParseInt(rest.substr(slash + 1), range.total)) {
    return Fail(invalid);
  }
  if (range.first < 0 || range.last < range.first || range.last >= range.total) return Fail(invalid);
  if (auto length = response.ContentLength(); length && *length != range.last - range.first + 1) {
    return Fail(invalid);
  }
  return range;
}

HttpFile::HttpFile(remote::Config config, std::shared_ptr<http::Client> client, bool owns_pool,
                   bool allow_html)
    : config_(std::move(config)), client_(std::move(client)), owns_pool_(owns_pool), allow_html_(allow_html) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

HttpFile::~HttpFile() { Close(); }

Result<std::unique_ptr<http::Response>> HttpFile::Request(const ContextPtr& ctx, std::int64_t start,
                                                          std::int64_t end) {
  if (!ParseUrl(config_.source)) return Fail(kInvalidUrl);
  return Accept(ctx, Send(ctx, start, end));
}

Result<std::unique_ptr<http::Response>> HttpFile::Send(const ContextPtr& ctx, std::int64_t start,
                                                       std::int64_t end) {
  http::Request request;
  request.url = config_.source;
  request.SetHeader("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  request.SetHeader("Accept-Encoding", "identity");
  request.SetHeader("User-Agent", "Tovali");
  if (!config_.user.empty()) {
    request.SetHeader("Authorization", http::BasicAuthorization(config_.user, config_.password));
  }
  if (!etag_.empty()) {
    request.SetHeader("If-Match", etag_);
  } else if (!modified_.empty()) {
    request.SetHeader("If-Unmodified-Since", modified_);
  }
  return client_->Do(ctx, std::move(request));
}

Result<std::unique_ptr<http::Response>> HttpFile::Accept(const ContextPtr& ctx,
                                                         Result<std::unique_ptr<http::Response>> sent) {
  if (!sent) {
    if (ctx->Done()) return Fail(ctx->Err());
    if (sent.error().As<SourceError>()) return Fail(sent.error());
    return Fail(kGenericFailure);
  }
  std::unique_ptr<http::Response> response = std::move(*sent);
  const int status = response->StatusCode();
  const auto encoding = response->Header("Content-Encoding");
  if (status == 206 && (!encoding || *encoding == "identity")) return response;

  const std::string type = strings::AsciiLower(response->Header("Content-Type").value_or(""));
  const std::string challenge = strings::AsciiLower(response->Header("WWW-Authenticate").value_or(""));
  const std::string answered = response->Url();
  response.reset();
  switch (status) {
    case 200:
      return Fail(type.starts_with("text/html") ? kWebPage : kNoRanges);
    case 401:
      if (challenge.find("basic") != std::string::npos) {
        return Fail(AuthError(HttpOrigin(answered) != HttpOrigin(config_.source) ? answered : ""));
      }
      return Fail(kUnsupportedLogin);
    case 412:
      return Fail(kPreconditionFailed);
    default:
      return Fail("HTTP video request failed (" + std::to_string(status) + " " + http::StatusText(status) +
                  ")");
  }
}

Status HttpFile::Probe(const ContextPtr& caller, std::int64_t head) {
  if (!ParseUrl(config_.source)) return Fail(kInvalidUrl);
  auto [ctx, end] = Context::WithTimeout(caller, kProbeTimeout);
  // The answer's body may outlive the probe, so it rides on a context of the
  // source's own, which the probe's own ends only until it succeeds.
  auto [body_ctx, end_body] = Context::WithCancel(ctx_);
  AfterDone probing = ctx->WhenDone([stop = end_body] { stop(); });
  auto failed = [&, stop = end_body, finish = end, probe = ctx](Error error) -> Status {
    if (probe->Done()) error = probe->Err();
    probing.reset();
    stop();
    finish();
    return Fail(std::move(error));
  };

  auto sent = Send(body_ctx, 0, head);
  if (head > 1 && sent && (*sent)->StatusCode() == 200) {
    // Some servers answer a range that covers a small file whole with the
    // whole file; asking for the first byte alone tells them apart from
    // servers without ranges.
    sent->reset();
    head = 1;
    sent = Send(body_ctx, 0, head);
  }
  auto response = Accept(body_ctx, std::move(sent));
  if (!response) return failed(response.error());
  http::Response& answer = **response;
  auto range = ParseContentRange(answer);
  if (!range || range->first != 0 || range->last + 1 != std::min(head, range->total)) {
    return failed(Error("The HTTP server did not return a valid byte range for this file"));
  }
  if (!allow_html_ && strings::AsciiLower(answer.Header("Content-Type").value_or("")).starts_with("text/html")) {
    return failed(Error(kWebPage));
  }
  char first = 0;
  if (auto read = answer.Read({&first, 1}); !read) {
    return failed(Error("The HTTP server returned an incomplete video response"));
  }

  auto from_header = DispositionFilename(answer.Header("Content-Disposition").value_or(""));
  std::string candidate;
  if (from_header) {
    candidate = *from_header;
  } else {
    auto answered = ParseUrl(answer.Url());
    candidate = PathBase(answered ? answered->path : "");
  }
  const std::string name = VideoName(candidate);
  entry_ = Entry{name, "/" + name, range->total, 0, false, true};
  config_.label = name;

  const std::string etag = answer.Header("ETag").value_or("");
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag_ = etag;
  if (auto time = tovali::http::ParseHttpDate(answer.Header("Last-Modified").value_or(""))) {
    modified_ = tovali::http::HttpDate(*time);
    entry_.modified = static_cast<std::int64_t>(*time) * 1'000'000'000;
  }
  std::string validators = etag_ + std::string(1, '\0') + modified_;
  if (etag_.empty() && modified_.empty()) validators = crypto::RandomHex(16);
  const std::string nul(1, '\0');
  id_ = "http:" + crypto::Sha256Hex(config_.source + nul + config_.user + nul + validators);
  probing.reset();
  end();
  if (range->last > 0) {
    MutexLock lock(head_mu_);
    head_ = std::make_unique<Head>(std::move(*response), end_body, first, range->last + 1);
  } else {
    response->reset();
    end_body();
  }
  return {};
}

std::unique_ptr<HttpFile::Head> HttpFile::TakeHead() {
  MutexLock lock(head_mu_);
  return std::move(head_);
}

Result<std::unique_ptr<RangeReader>> HttpFile::OpenRangeTo(const ContextPtr& ctx, const std::string& path,
                                                           std::int64_t start, std::int64_t end) {
  if (ctx->Done()) return Fail(ctx->Err());
  if (ctx_->Done()) return Fail(ctx_->Err());
  if (path != entry_.path) return Fail(Error("file does not exist", ErrorKind::kNotExist));
  if (start < 0 || start > end || end > entry_.size) return Fail("Invalid HTTP video range");
  if (start == end) return std::unique_ptr<RangeReader>(std::make_unique<EmptyRange>());
  // The probe's bytes serve the first read from the start; any other read
  // lets them go, since a player starts at the start or not at all.
  if (std::unique_ptr<Head> head = TakeHead()) {
    if (start == 0 && end <= head->end && Clock::now() - head->received < kHeadKept) {
      CancelFunc cancel = std::exchange(head->cancel, CancelFunc());
      AfterDone stop = ctx->WhenDone([cancel] { cancel(); });
      return std::unique_ptr<RangeReader>(
          std::make_unique<HeadRange>(std::move(head->body), cancel, head->first, end, std::move(stop)));
    }
  }

  auto [request_ctx, cancel] = Context::WithCancel(ctx);
  AfterDone stop = ctx_->WhenDone([cancel] { cancel(); });
  auto response = Request(request_ctx, start, end);
  if (!response) {
    stop.reset();
    cancel();
    return Fail(response.error());
  }
  auto range = ParseContentRange(**response);
  Status checked;
  if (!range) {
    checked = Fail(range.error());
  } else if (range->first != start || range->last + 1 != end || range->total != entry_.size) {
    checked = Fail("The HTTP server returned the wrong video range; reopen the URL");
  } else {
    const auto etag = (*response)->Header("ETag");
    const std::string modified = Fixdate((*response)->Header("Last-Modified").value_or(""));
    if ((!etag_.empty() && etag && *etag != etag_) ||
        (!modified_.empty() && !modified.empty() && modified != modified_)) {
      checked = Fail(kChanged);
    }
  }
  if (!checked) {
    response->reset();
    stop.reset();
    cancel();
    return Fail(checked.error());
  }
  return std::unique_ptr<RangeReader>(std::make_unique<HttpRange>(std::move(*response), cancel, std::move(stop)));
}

Result<std::unique_ptr<RangeReader>> HttpFile::OpenRange(const ContextPtr& ctx, const std::string& path,
                                                         std::int64_t offset) {
  return OpenRangeTo(ctx, path, offset, entry_.size);
}

ReadResult HttpFile::ReadAt(const ContextPtr& ctx, const std::string& path, std::span<char> buffer,
                            std::int64_t offset) {
  if (offset < 0) return {0, Fail("Invalid HTTP video offset")};
  if (buffer.empty()) return {};
  if (offset >= entry_.size) return {0, Fail(errors::Eof())};
  const auto want = static_cast<std::int64_t>(
      std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(entry_.size - offset)));
  auto reader = OpenRangeTo(ctx, path, offset, offset + want);
  if (!reader) return {0, Fail(reader.error())};
  ReadResult result = ReadFull(**reader, buffer.first(static_cast<std::size_t>(want)));
  if (result.status && result.count < buffer.size()) {
    result.status = Fail(errors::Eof());  // the file ends before the buffer is full
  } else if (!result.status && result.status.error().Is(ErrorKind::kUnexpectedEof)) {
    result.status = Fail(errors::Eof());  // the body ended early
  }
  return result;
}

Result<std::vector<Entry>> HttpFile::List(const ContextPtr& ctx, const std::string& path) {
  if (ctx->Done()) return Fail(ctx->Err());
  if (ctx_->Done()) return Fail(ctx_->Err());
  if (path != "/" && !path.empty()) return Fail(Error("file does not exist", ErrorKind::kNotExist));
  return std::vector<Entry>{entry_};
}

Status HttpFile::Rename(const ContextPtr&, const std::string&, const std::string&) {
  return Fail("HTTP files are read-only; download the video to move it locally");
}

void HttpFile::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  TakeHead().reset();
  if (owns_pool_) client_->SharedPool()->CloseIdleConnections();
}

namespace {

Result<std::shared_ptr<HttpFile>> OpenAndProbe(const ContextPtr& ctx, std::shared_ptr<http::Pool> pool,
                                               const remote::Config& settings, bool owns_pool) {
  auto config = NormalizeHttpConfig(settings);
  if (!config) return Fail(config.error());
  auto client = std::make_shared<http::Client>(std::move(pool), HttpVideoRedirects(*config));
  auto file = std::make_shared<HttpFile>(*config, std::move(client), owns_pool);
  if (auto probed = file->Probe(ctx, kPlayerHead); !probed) {
    file->Close();
    return Fail(probed.error());
  }
  return file;
}

}  // namespace

Result<std::shared_ptr<HttpFile>> OpenHttpWithTransport(const ContextPtr& ctx, std::shared_ptr<http::Pool> pool,
                                                        const remote::Config& settings) {
  return OpenAndProbe(ctx, std::move(pool), settings, true);
}

Result<std::shared_ptr<HttpFile>> OpenHttpInPool(const ContextPtr& ctx, std::shared_ptr<http::Pool> pool,
                                                 const remote::Config& settings) {
  return OpenAndProbe(ctx, std::move(pool), settings, false);
}

Result<std::shared_ptr<HttpFile>> OpenHttp(const ContextPtr& ctx, const remote::Config& config,
                                           const http::ClientOptions& options) {
  return OpenHttpWithTransport(ctx, std::make_shared<http::Pool>(options), config);
}

Result<std::shared_ptr<HttpFile>> OpenHttp(const ContextPtr& ctx, const remote::Config& config) {
  return OpenHttp(ctx, config, http::ClientOptions{});
}

}  // namespace tovali::remote
