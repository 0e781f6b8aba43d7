// Inside of the client's connection pool; only the client's own files use it.
//
// libcurl keeps a connection in the cache of the multi handle that made it,
// and that cache may only be used by one thread at a time. So a pooled
// connection is a Lane: a multi handle with its one easy handle, used by one
// transfer at a time and kept idle, keyed by origin, between transfers. TLS
// sessions and resolved names are shared between lanes through a share handle.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "remote/http/http_client.h"

namespace tovali::remote::http {

struct Lane {
  explicit Lane(std::string origin);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  std::string origin;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

struct Pool::State {
  explicit State(ClientOptions options);
  ~State();

  // A lane for `origin`, waiting while that origin has max_per_host lanes in
  // use; fails with the context's error when it ends first.
  [[nodiscard]] Result<std::unique_ptr<Lane>> Acquire(const ContextPtr& ctx, const std::string& origin)
      EXCLUDES(mu);
  // Gives a lane back; a lane whose connection may be reused is kept idle
  // within the idle limits, any other is closed.
  void Release(std::unique_ptr<Lane> lane, bool reusable) EXCLUDES(mu);
  void CloseIdle() EXCLUDES(mu);

  const ClientOptions options;
  CURLSH* share = nullptr;
  // One per kind of shared data, as libcurl asks. libcurl takes and gives
  // them back through separate lock and unlock callbacks, a pairing the
  // analysis cannot follow, so they stay plain mutexes guarding nothing of ours.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  Mutex mu;
  std::deque<std::unique_ptr<Lane>> idle GUARDED_BY(mu);  // oldest first
  std::map<std::string, int> in_use GUARDED_BY(mu);      // lanes handed out per origin
  std::condition_variable_any freed;  // waits on mu; signalled when a lane comes back
};

}  // namespace tovali::remote::http
