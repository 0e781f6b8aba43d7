#include "remote/http/http_transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "remote/http/curl_url.h"
#include "remote/http/http_pool.h"
#include "remote/http/http_url.h"
#include "base/text.h"

namespace tovali::remote::http {
namespace {

// Body bytes held for the reader before the transfer is paused.
constexpr std::size_t kPendingLimit = 512 * 1024;
// libcurl's receive buffer; its largest size keeps the copies few.
constexpr long kReceiveBuffer = 512 * 1024;
// The longest single wait inside libcurl's poll; cancellation does not depend
// on it (the context's descriptor wakes the poll), only timeouts do.
constexpr int kMaxPollMs = 1000;

// Loopback peers are never reached through a proxy from the environment.
std::string NoProxy() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name); value && *value) return std::string(value) + "," + list;
  }
  return list;
}

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(ContextPtr ctx, std::shared_ptr<Pool> pool, std::unique_ptr<Lane> lane, Request request)
      : ctx_(std::move(ctx)), pool_(std::move(pool)), lane_(std::move(lane)), request_(std::move(request)) {}

  ~CurlTransfer() override {
    if (added_) curl_multi_remove_handle(lane_->multi, lane_->easy);
    curl_slist_free_all(header_list_);
    // A transfer left before its end takes its connection with it.
    pool_->SharedState().Release(std::move(lane_), finished_ && result_ == CURLE_OK);
  }

  Status Start() {
    const ClientOptions& options = pool_->Options();
    CURL* easy = lane_->easy;
    curl_easy_reset(easy);
    error_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, pool_->SharedState().share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, NoProxy().c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
    if (request_.login) {
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH,
                       request_.login->basic_only ? CURLAUTH_BASIC : CURLAUTH_BASIC | CURLAUTH_DIGEST);
      curl_easy_setopt(easy, CURLOPT_USERNAME, request_.login->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, request_.login->password.c_str());
    }
    if (request_.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request_.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
      if (!request_.body.empty() || request_.method == "POST" || request_.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.c_str());
      }
    }
    for (const auto& [name, value] : request_.headers.Fields()) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

    if (curl_multi_add_handle(lane_->multi, easy) != CURLM_OK) {
      return Fail("Could not start the HTTP request");
    }
    added_ = true;
    auto waited = WaitUntil([this] { return headers_done_; }, Clock::now() + options.header_timeout,
                             "timeout awaiting response headers");
    if (!waited) return waited;
    // A challenge libcurl did not answer is the final answer after all.
    if (!headers_done_ && finished_ && result_ == CURLE_OK && status_ >= 200) headers_done_ = true;
    if (!headers_done_) return Fail(TransportError());
    return {};
  }

  int StatusCode() const override { return status_; }
  const std::string& Url() const override { return request_.url; }

  std::optional<std::string> Header(std::string_view name) const override {
    return headers_.Find(name);
  }

  std::optional<std::int64_t> ContentLength() const override {
    auto text = Header("Content-Length");
    if (!text) return std::nullopt;
    auto value = strings::ParseInt(*text);
    if (!value || *value < 0) return std::nullopt;
    return value;
  }

  bool ChallengedForBasicOnly() const override {
    long offered = 0;
    if (!challenged_ || curl_easy_getinfo(lane_->easy, CURLINFO_HTTPAUTH_AVAIL, &offered) != CURLE_OK) return false;
    return offered == CURLAUTH_BASIC;
  }

  std::string RedirectUrl() const override {
    char* location = nullptr;
    if (curl_easy_getinfo(lane_->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) return "";
    if (!request_.login) return location;
    // libcurl writes the request's own login into the address it resolved;
    // it is taken out again, so that only a login the server put there shows.
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, location, CURLU_PATH_AS_IS) != CURLUE_OK) return location;
    auto user = CurlUrlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    auto password = CurlUrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (user != request_.login->user || password.value_or("") != request_.login->password) return location;
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    return CurlUrlPart(url.get(), CURLUPART_URL).value_or(location);
  }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    if (pending_at_ < pending_.size()) return TakePending(buffer);
    pending_.clear();
    pending_at_ = 0;
    if (finished_) return EndOfBody();
    // Body bytes that arrive while this read waits are copied straight into
    // `buffer`; only what does not fit goes through pending_.
    target_ = buffer;
    target_filled_ = 0;
    if (paused_) {
      // Resuming hands over the piece held back when the transfer paused.
      paused_ = false;
      curl_easy_pause(lane_->easy, CURLPAUSE_CONT);
    }
    auto waited = WaitUntil([this] { return target_filled_ > 0 || pending_at_ < pending_.size(); },
                             Clock::now() + pool_->Options().stall_timeout,
                             "the HTTP server stopped sending data");
    const std::size_t filled = target_filled_;
    target_ = {};
    target_filled_ = 0;
    if (filled > 0) return filled;
    if (!waited) return Fail(waited.error());
    if (pending_at_ < pending_.size()) return TakePending(buffer);
    return EndOfBody();
  }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer's headers are forgotten.
      self->headers_.Clear();
      auto space = line.find(' ');
      int code = 0;
      if (space != std::string_view::npos) {
        std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
      }
      self->status_ = code;
    } else if (strings::TrimSpace(line).empty()) {
      // The first 401 to a request with a login is a challenge that libcurl
      // answers with a second request on its own; its answer is the final one.
      if (self->status_ == 401 && self->request_.login && !self->challenged_) {
        self->challenged_ = true;
      } else if (self->status_ >= 200) {
        self->headers_done_ = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers_.Add(std::string(strings::TrimSpace(line.substr(0, colon))),
                                  std::string(strings::TrimSpace(line.substr(colon + 1))));
    }
    return size * count;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t total = size * count;
    std::size_t used = 0;
    if (self->target_filled_ < self->target_.size()) {
      used = std::min(total, self->target_.size() - self->target_filled_);
      std::memcpy(self->target_.data() + self->target_filled_, data, used);
      self->target_filled_ += used;
    }
    // A piece partly taken by the reader must be kept whole: libcurl counts
    // any other answer but a pause as an error.
    if (used == 0 && self->pending_.size() - self->pending_at_ >= kPendingLimit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pending_.insert(self->pending_.end(), data + used, data + total);
    return total;
  }

  std::size_t TakePending(std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), pending_.size() - pending_at_);
    std::memcpy(buffer.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    return n;
  }

  // Runs the transfer until `ready` holds or it finishes; fails when the
  // context ends or `deadline` passes first.
  template <typename Ready>
  Status WaitUntil(Ready ready, Clock::time_point deadline, const char* timeout_text) {
    for (;;) {
      if (ctx_->Done()) return Fail(ctx_->Err());
      int running = 0;
      if (CURLMcode code = curl_multi_perform(lane_->multi, &running); code != CURLM_OK) {
        return Fail(Error(curl_multi_strerror(code)));
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(lane_->multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = message->data.result;
        }
      }
      if (ready() || finished_) return {};
      const auto now = Clock::now();
      if (now >= deadline) return Fail(Error(timeout_text));
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_waitfd cancel{ctx_->Fd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(lane_->multi, &cancel, 1, static_cast<int>(std::min<long long>(wait, kMaxPollMs)),
                      nullptr);
    }
  }

  Error TransportError() const {
    std::string text = error_[0] ? error_ : curl_easy_strerror(result_);
    return Error("HTTP request failed: " + text);
  }

  Result<std::size_t> EndOfBody() const {
    if (result_ == CURLE_OK) return Fail(errors::Eof());
    if (result_ == CURLE_PARTIAL_FILE) return Fail(errors::UnexpectedEof());
    return Fail(TransportError());
  }

  ContextPtr ctx_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Lane> lane_;
  Request request_;
  curl_slist* header_list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  // Written by libcurl's callbacks, which run on the thread that drives the
  // transfer; the transfer is driven by one thread at a time.
  int status_ = 0;
  tovali::http::Header headers_;
  bool headers_done_ = false;
  bool challenged_ = false;  // a login challenge has come and gone
  std::vector<char> pending_;
  std::size_t pending_at_ = 0;
  std::span<char> target_;  // the waiting read's buffer, empty between reads
  std::size_t target_filled_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::Send(const ContextPtr& ctx, std::shared_ptr<Pool> pool,
                                                 const Request& request) {
  if (ctx->Done()) return Fail(ctx->Err());
  const std::string origin = HttpOrigin(request.url);
  if (origin.empty()) return Fail("Invalid HTTP request URL");
  auto lane = pool->SharedState().Acquire(ctx, origin);
  if (!lane) return Fail(lane.error());
  auto transfer = std::make_unique<CurlTransfer>(ctx, std::move(pool), std::move(*lane), request);
  if (auto started = transfer->Start(); !started) return Fail(started.error());
  return std::unique_ptr<Transfer>(std::move(transfer));
}

}  // namespace tovali::remote::http
