// Plain HTTP/1.1 exchanges with a LAN session, one connection each, sent
// byte for byte as written so that paths reach the server unnormalised.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_header.h"
#include "base/raw_client.h"
#include "base/text.h"

namespace tovali::test {

// The parts of "http://host:port/token/entry".
struct LanUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::string entry;
};

inline LanUrl ParseLanUrl(const std::string& url) {
  LanUrl parts;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return parts;
  std::string rest = url.substr(kScheme.size());
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  // A colon after the first slash belongs to the path, not to a port: "host/a:1/b" has its slash
  // at 4 and its colon at 6, and is refused.
  if (colon == std::string::npos || slash == std::string::npos || colon > slash) return parts;
  auto second = rest.find('/', slash + 1);
  if (second == std::string::npos) return parts;
  auto port = strings::ParseDigits(rest.substr(colon + 1, slash - colon - 1));
  // Checked before the cast below, which would turn 65536 into 0 and 65537 into port 1.
  if (!port || *port > 65535) return parts;
  parts.host = rest.substr(0, colon);
  parts.port = static_cast<std::uint16_t>(*port);
  parts.token = rest.substr(slash + 1, second - slash - 1);
  // Later slashes stay in the entry, but the one before it is dropped, so a caller building a
  // target puts it back.
  parts.entry = rest.substr(second + 1);
  return parts;
}

struct Answer {
  int status = 0;  // 0 when there was no connection or no answer
  http::Header header;
  std::string body;
};

// One request on a connection of its own; the whole answer within 10 s.
inline Answer Fetch(const LanUrl& url, const std::string& method, const std::string& target,
                    const std::string& body = {}) {
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(url.port);
  // The conditions run in order and stop at the first failure, so nothing is sent unless the
  // connection stands. "Connection: close" matters because the reading below goes by the end of
  // the connection, not by a body length.
  if (::inet_pton(AF_INET, url.host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !send_text(fd, method + " " + target + " HTTP/1.1\r\nHost: receiver\r\nConnection: close\r\n" +
                         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                         "\r\n" + body)) {
    ::close(fd);
    return answer;
  }
  Reply reply = read_until_closed(fd, std::chrono::seconds(10));
  ::close(fd);
  auto end = reply.text.find("\r\n\r\n");
  // Bytes without a blank line after the header count as no answer, so the status stays 0.
  if (end == std::string::npos) return answer;
  answer.status = reply.status();
  std::string_view head = std::string_view(reply.text).substr(0, end);
  // Drops the status line but keeps the "\r\n" after it. When there are no header fields, find
  // returns npos and min cuts the whole head away, so the loop does not run.
  head.remove_prefix(std::min(head.size(), head.find("\r\n")));
  while (!head.empty()) {
    head.remove_prefix(2);  // "\r\n"
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // What remains again starts with "\r\n", which the remove_prefix(2) of the next round relies
    // on. The last field has no line end, because the head was cut before the blank line, and
    // leaves nothing.
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.header.Add(std::string(line.substr(0, colon)),
                      std::string(strings::TrimSpace(line.substr(colon + 1))));
  }
  // The 4 skips "\r\n\r\n". The body is kept as received, with no transfer coding undone.
  answer.body = reply.text.substr(end + 4);
  return answer;
}

inline Answer Get(const LanUrl& url, const std::string& target) { return Fetch(url, "GET", target); }

}  // namespace tovali::test
