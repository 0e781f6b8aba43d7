// Runs tovali-wan-proxy as a child process: an emulated WAN link in front of
// one loopback port.
#pragma once

#include <string>
#include <sys/types.h>

namespace tovali::bench {

struct LinkShape {
  double delay_ms = 20;    // one way
  double rate_mbit = 200;  // per direction, shared by all connections; 0 for no cap
  std::string log_path;    // the proxy's connection log; empty: discarded
};

class WanLink {
 public:
  // Starts the proxy in front of 127.0.0.1:target_port; port() is 0 when it failed.
  WanLink(int target_port, const LinkShape& shape);
  // Stops the proxy and waits for it.
  ~WanLink();
  WanLink(const WanLink&) = delete;
  WanLink& operator=(const WanLink&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the proxy's standard input; closing it ends the proxy
  int port_ = 0;
};

}  // namespace tovali::bench
