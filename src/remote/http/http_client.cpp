#include "remote/http/http_client.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "remote/http/http_transfer.h"
#include "base/text.h"

namespace tovali::remote::http {
namespace {

// A bound on redirect hops whatever the policy says, so no loop is endless.
constexpr std::size_t kMaxHops = 50;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Without a policy the client stops where common clients do.
Status DefaultPolicy(Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return Fail("stopped after 10 redirects");
  return {};
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const { return headers.Find(name); }

void Request::SetHeader(std::string_view name, std::string value) { headers.Set(name, std::move(value)); }

void Request::RemoveHeader(std::string_view name) { headers.Del(name); }

Client::Client(std::shared_ptr<Pool> pool, RedirectPolicy policy, Transport transport)
    : pool_(std::move(pool)),
      policy_(policy ? std::move(policy) : RedirectPolicy(DefaultPolicy)),
      transport_(std::move(transport)) {}

Result<std::unique_ptr<Response>> Client::Do(const ContextPtr& ctx, Request request) {
  // Every request says who sends it and asks for the bytes as stored.
  if (!request.Header("User-Agent")) request.SetHeader("User-Agent", "Tovali");
  if (!request.Header("Accept-Encoding")) request.SetHeader("Accept-Encoding", "identity");
  std::vector<Request> via;
  for (;;) {
    auto sent = transport_ ? transport_(ctx, pool_, request) : Transfer::Send(ctx, pool_, request);
    if (!sent) return Fail(sent.error());
    std::unique_ptr<Transfer> answer = std::move(*sent);
    const int status = answer->StatusCode();
    const std::string next_url = IsRedirect(status) ? answer->RedirectUrl() : "";
    if (next_url.empty()) return std::unique_ptr<Response>(std::move(answer));
    answer.reset();

    if (via.size() >= kMaxHops) return Fail("too many HTTP redirects");
    via.push_back(request);
    Request next = request;  // headers travel on; the policy takes away what must not
    next.url = next_url;
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      next.method = request.method == "HEAD" ? "HEAD" : "GET";
      next.body.clear();
    }
    if (auto allowed = policy_(next, via); !allowed) return Fail(allowed.error());
    request = std::move(next);
  }
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + crypto::Base64(pair);
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tovali::remote::http
