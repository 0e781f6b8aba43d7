#include "receivers.h"

#include <curl/curl.h>

#include <barrier>
#include <thread>

namespace tovali::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t Count(char*, std::size_t size, std::size_t count, void* received) {
  *static_cast<std::int64_t*>(received) += static_cast<std::int64_t>(size * count);
  return size * count;
}

std::size_t Keep(char* bytes, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(bytes, size * count);
  return size * count;
}

void Note(ReceiverLoad& load, const std::string& what) {
  if (load.first_failure.empty()) load.first_failure = what;
}

// One receiver: its requests in order over one connection kept alive.
void Receive(const std::vector<ReceiverRequest>& requests, std::chrono::seconds limit, ReceiverLoad& load) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    load.failed = static_cast<int>(requests.size());
    Note(load, "curl_easy_init failed");
    return;
  }
  std::int64_t received = 0;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Count);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (const ReceiverRequest& request : requests) {
    received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_RANGE, request.range.empty() ? nullptr : request.range.c_str());
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(easy);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ++load.requests;
    load.bytes += received;
    if (took > load.slowest) {
      load.slowest = took;
      load.slowest_url = request.url + (request.range.empty() ? "" : " bytes " + request.range);
    }
    const long wanted = request.range.empty() ? 200 : 206;
    if (code == CURLE_OK && status == 503) {
      ++load.refused;
    } else if (code != CURLE_OK || status != wanted || (request.expected >= 0 && received != request.expected)) {
      ++load.failed;
      Note(load, request.url + ": " + curl_easy_strerror(code) + ", HTTP " + std::to_string(status) + ", " +
                     std::to_string(received) + " bytes");
    }
  }
  curl_easy_cleanup(easy);
}

}  // namespace

ReceiverLoad RunReceivers(const std::vector<std::vector<ReceiverRequest>>& receivers, std::chrono::seconds limit) {
  std::vector<ReceiverLoad> loads(receivers.size());
  std::barrier start(static_cast<std::ptrdiff_t>(receivers.size() + 1));
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Receive(receivers[i], limit, loads[i]);
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  threads.clear();  // joins
  ReceiverLoad all;
  all.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (const ReceiverLoad& load : loads) {
    all.requests += load.requests;
    all.refused += load.refused;
    all.failed += load.failed;
    all.bytes += load.bytes;
    if (all.first_failure.empty()) all.first_failure = load.first_failure;
    if (load.slowest > all.slowest) {
      all.slowest = load.slowest;
      all.slowest_url = load.slowest_url;
    }
  }
  return all;
}

std::string FetchText(const std::string& url, std::chrono::seconds limit) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  std::string text;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return code == CURLE_OK && status == 200 ? text : std::string();
}

}  // namespace tovali::bench
