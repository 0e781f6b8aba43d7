// Signing in and keeping the session token fresh. One login or renewal runs
// at a time and every request waiting for a token shares its result.
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "remote/filebrowser/filebrowser.h"
#include "remote/http/http_transfer.h"
#include "remote/http/http_url.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoginTimeout = 25s;
// A refused login is not repeated for this long, so that a burst of parallel
// requests does not hammer a server that refuses.
constexpr auto kRetryAfterFailure = 2s;
constexpr std::size_t kMaxTokenBytes = 65536;

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::pair<ContextPtr, CancelFunc> FileBrowserFs::Joined(const ContextPtr& ctx, AfterDone& stop) const {
  auto joined = Context::WithCancel(ctx);
  stop = ctx_->WhenDone([cancel = joined.second] { cancel(); });
  return joined;
}

Result<std::string> FileBrowserFs::Token(const ContextPtr& ctx, const std::string& rejected) {
  std::shared_ptr<Signal> busy;
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(errors::Canceled());
    if (!value_.empty() && value_ != rejected && Clock::now() < renew_at_) return value_;
    if (!auth_busy_) {
      if (auth_failed_ && Clock::now() - *auth_failed_ < kRetryAfterFailure && !auth_err_) {
        return Fail(auth_err_.error());
      }
      auth_busy_ = std::make_shared<Signal>();
      tasks_.Add();
      std::thread([this, old = value_, old_claims = claims_] {
        Authenticate(old, old_claims);
        tasks_.Done();
      }).detach();
    }
    busy = auth_busy_;
  }
  AfterDone stop;
  auto [wait_ctx, cancel] = Joined(ctx, stop);
  const bool finished = busy->Wait(wait_ctx);
  stop.reset();
  cancel();
  if (!finished) return Fail(ctx->Done() ? ctx->Err() : errors::Canceled());
  MutexLock lock(mu_);
  if (!auth_err_) return Fail(auth_err_.error());
  return value_;
}

void FileBrowserFs::Authenticate(std::string old_token, filebrowser::Claims old_claims) {
  auto [ctx, end] = Context::WithTimeout(ctx_, kLoginTimeout);
  std::string token;
  if (!old_token.empty() && UnixNow() < old_claims.expires) {
    // A refused renewal is not reported: a fresh login follows.
    if (auto renewed = AuthRequest(ctx, "renew", old_token, ""); renewed) token = *renewed;
  }
  Status result;
  if (token.empty()) {
    json::OrderedJson body;
    body["password"] = config_.password;
    body["recaptcha"] = "";
    body["username"] = config_.user;
    auto login = AuthRequest(ctx, "login", "", json::Encode(body).value_or("{}"));
    if (login) {
      token = *login;
    } else {
      result = Fail(login.error());
    }
  }
  filebrowser::Claims claims;
  if (result) {
    auto parsed = filebrowser::ParseToken(token, UnixNow());
    if (!parsed) {
      result = Fail(parsed.error());
    } else if (!old_token.empty() && parsed->user_id != old_claims.user_id) {
      result = Fail(filebrowser::Failure("Your File Browser account changed; reconnect to refresh the cache"));
    } else {
      claims = *parsed;
    }
  }
  end();

  std::shared_ptr<Signal> busy;
  {
    MutexLock lock(mu_);
    if (result) {
      const auto remaining = std::chrono::seconds(claims.expires - UnixNow());
      value_ = token;
      claims_ = claims;
      renew_at_ = Clock::now() + remaining - std::min<Clock::duration>(remaining / 5, 60s);
      auth_err_ = {};
    } else {
      auth_failed_ = Clock::now();
      auth_err_ = result;
    }
    busy = std::move(auth_busy_);
    auth_busy_.reset();
  }
  busy->Fire();
}

Result<std::string> FileBrowserFs::AuthRequest(const ContextPtr& ctx, std::string_view kind,
                                               const std::string& token, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = filebrowser::Endpoint(base_, kind, "");
  if (HttpOrigin(request.url).empty()) return Fail(filebrowser::Failure("Invalid File Browser URL"));
  request.body = std::move(body);
  request.SetHeader("Content-Type", "application/json");
  request.SetHeader("User-Agent", "Tovali");
  request.SetHeader("Accept-Encoding", "identity");
  if (!token.empty()) request.SetHeader("X-Auth", token);

  auto sent = http::Transfer::Send(ctx, pool_, request);
  if (!sent) {
    if (ctx->Done()) return Fail(ctx->Err());
    return Fail(filebrowser::Failure("Could not contact File Browser; check the server URL and connection"));
  }
  http::Transfer& answer = **sent;
  const int status = answer.StatusCode();
  if (status == 401 || status == 403) {
    return Fail(filebrowser::Failure(
        "File Browser login failed. Check your username and password; browser SSO and CAPTCHA logins are not "
        "supported"));
  }
  if (status != 200) {
    return Fail(filebrowser::Failure("File Browser login failed (HTTP " + std::to_string(status) +
                                     "); check the server's base URL"));
  }
  const Error unreadable = filebrowser::Failure("Could not read the File Browser login response");
  std::string text;
  char buffer[16384];
  for (;;) {
    auto n = answer.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) break;
      if (ctx->Done()) return Fail(ctx->Err());
      return Fail(unreadable);
    }
    text.append(buffer, *n);
    if (text.size() > kMaxTokenBytes) return Fail(unreadable);
  }
  return std::string(strings::TrimSpace(text));
}

Status FileBrowserFs::SignIn(const ContextPtr& ctx) {
  auto token = Token(ctx, "");
  if (!token) return Fail(token.error());
  MutexLock lock(mu_);
  const std::string nul(1, '\0');
  id_ = "filebrowser:" +
        crypto::Sha256Hex(config_.source + nul + config_.user + nul + std::to_string(claims_.user_id));
  return {};
}

}  // namespace tovali::remote
