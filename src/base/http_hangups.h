// Ends the request in progress on a connection when its client hangs up,
// even while the handler waits for something other than the socket. One
// thread and one epoll descriptor watch every connection of a server, so a
// connection costs no descriptor and no thread beyond its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tovali::http {

class Hangups {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Hangups>> Start();
  // Stops watching and waits for a call in progress.
  ~Hangups();
  Hangups(const Hangups&) = delete;
  Hangups& operator=(const Hangups&) = delete;

  // While it lives, a hang-up of its descriptor (one seen before it was made
  // included) calls its function once.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept { *this = std::move(other); }
    Watch& operator=(Watch&& other) noexcept;
    ~Watch() { Reset(); }
    // Stops watching; once this returns the function is not called any
    // more, though a call already under way may still be finishing.
    void Reset();

   private:
    friend class Hangups;
    Hangups* owner_ = nullptr;
    int fd_ = -1;
    std::uint64_t id_ = 0;
  };

  // Calls `end` when the client of `fd` hangs up. Fails when the kernel
  // refuses one more watched descriptor.
  [[nodiscard]] Result<Watch> Add(int fd, CancelFunc end) EXCLUDES(mu_);

 private:
  Hangups(ContextPtr stopped, CancelFunc stop, int epoll);
  void Loop() EXCLUDES(mu_);
  void Remove(int fd, std::uint64_t id) EXCLUDES(mu_);

  const ContextPtr stopped_;  // its descriptor wakes the loop to return
  const CancelFunc stop_;
  const int epoll_;
  Mutex mu_;
  std::map<std::uint64_t, CancelFunc> ends_ GUARDED_BY(mu_);
  std::uint64_t serial_ GUARDED_BY(mu_) = 0;
  std::jthread loop_;
};

}  // namespace tovali::http
