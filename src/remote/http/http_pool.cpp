#include "remote/http/http_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovali::remote::http {
namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Pool::State*>(user)->share_locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Pool::State*>(user)->share_locks[data].unlock();
}

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Lane::Lane(std::string origin_key)
    : origin(std::move(origin_key)), multi(curl_multi_init()), easy(curl_easy_init()) {
  // One connection per lane: the lane's cache keeps the connection it used.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Lane::~Lane() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

Pool::State::State(ClientOptions opts) : options(std::move(opts)) {
  InitCurl();
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::State::~State() {
  idle.clear();
  curl_share_cleanup(share);
}

Result<std::unique_ptr<Lane>> Pool::State::Acquire(const ContextPtr& ctx, const std::string& origin) {
  auto wake = ctx->WhenDone([this] {
    MutexLock lock(mu);
    freed.notify_all();
  });
  {
    MutexLock lock(mu);
    // The wait gives the lock up and takes it again; the predicate runs with it held.
    freed.wait(mu, [&]() REQUIRES(mu) { return ctx->Done() || in_use[origin] < options.max_per_host; });
    if (ctx->Done()) return Fail(ctx->Err());
    ++in_use[origin];
    // The newest idle lane of the origin has the freshest connection.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->origin == origin) {
        std::unique_ptr<Lane> lane = std::move(*it);
        idle.erase(std::next(it).base());
        return lane;
      }
    }
  }
  return std::make_unique<Lane>(origin);
}

void Pool::State::Release(std::unique_ptr<Lane> lane, bool reusable) {
  std::vector<std::unique_ptr<Lane>> closing;  // closed after the lock is released
  {
    MutexLock lock(mu);
    if (--in_use[lane->origin] == 0) in_use.erase(lane->origin);
    freed.notify_all();
    const auto same = std::count_if(idle.begin(), idle.end(),
                                    [&](const auto& l) { return l->origin == lane->origin; });
    if (!reusable || same >= options.max_idle_per_host || options.max_idle <= 0) {
      closing.push_back(std::move(lane));
    } else {
      idle.push_back(std::move(lane));
      while (static_cast<int>(idle.size()) > options.max_idle) {
        closing.push_back(std::move(idle.front()));
        idle.pop_front();
      }
    }
  }
}

void Pool::State::CloseIdle() {
  std::deque<std::unique_ptr<Lane>> closing;
  {
    MutexLock lock(mu);
    closing.swap(idle);
  }
}

Pool::Pool(ClientOptions options) : state_(std::make_unique<State>(std::move(options))) {}
Pool::~Pool() = default;
const ClientOptions& Pool::Options() const { return state_->options; }
void Pool::CloseIdleConnections() { state_->CloseIdle(); }

}  // namespace tovali::remote::http
