// Receivers reading a presentation at once: one thread and one kept-alive
// connection per receiver, each going through its own list of requests in
// order, as a player walks a playlist.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovali::bench {

struct ReceiverRequest {
  std::string url;
  std::string range;          // "first-last", empty for the whole resource
  std::int64_t expected = -1;  // bytes the answer must carry; -1 when any count will do
};

struct ReceiverLoad {
  int requests = 0;
  int refused = 0;  // answered 503
  int failed = 0;   // any other status than 200/206, a transfer error or a wrong byte count
  std::string first_failure;
  double slowest = 0;  // seconds, from sending the request to its last byte
  std::string slowest_url;
  std::int64_t bytes = 0;
  double seconds = 0;  // from the start of all receivers to the end of the last
};

// Starts one receiver per list at the same moment and waits for all of them;
// each request may take at most `limit`.
ReceiverLoad RunReceivers(const std::vector<std::vector<ReceiverRequest>>& receivers, std::chrono::seconds limit);

// The body of `url`, or an empty text when it cannot be had with status 200 within `limit`.
std::string FetchText(const std::string& url, std::chrono::seconds limit);

}  // namespace tovali::bench
