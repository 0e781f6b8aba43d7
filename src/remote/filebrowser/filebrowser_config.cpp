// Turning whatever the user pasted (the server URL, a folder link, the login
// page) into the installation's URL and a start folder.
#include <curl/curl.h>

#include <memory>

#include "base/paths.h"
#include "base/text.h"
#include "remote/filebrowser/filebrowser.h"
#include "remote/http/curl_url.h"

namespace tovali::remote {
namespace {

constexpr const char* kExample = "Enter the File Browser server URL, for example https://files.example.com/filebrowser/";

// An absolute http(s) URL with a host; none for anything else, opaque URLs
// ("http:host") included.
CurlUrl ParseServerUrl(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string scheme = strings::AsciiLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return nullptr;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return nullptr;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.starts_with(':')) return nullptr;
  CurlUrl url(curl_url());
  const std::string whole(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  auto host = CurlUrlPart(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return nullptr;
  return url;
}

}  // namespace

Result<Config> NormalizeFileBrowserConfig(Config config) {
  CurlUrl url = ParseServerUrl(strings::TrimSpace(config.source));
  if (!url) return Fail(filebrowser::Failure(kExample));

  const std::string scheme = strings::AsciiLower(CurlUrlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = strings::AsciiLower(CurlUrlPart(url.get(), CURLUPART_HOST).value_or(""));
  curl_url_set(url.get(), CURLUPART_SCHEME, scheme.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
  if (auto user = CurlUrlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE); user && config.user.empty()) {
    config.user = *user;
    config.password = CurlUrlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_OPTIONS, nullptr, 0);

  std::string path = CurlUrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/files")) {
    path.resize(path.size() - 6);
  } else if (auto files = path.find("/files/"); files != std::string::npos) {
    // A pasted folder link opens that folder, unless a start folder was chosen.
    if (config.path.empty() || config.path == "/") config.path = path.substr(files + 6);
    path.resize(files);
  } else if (path.ends_with("/login")) {
    path.resize(path.size() - 6);
  }
  if (path.find("/api/") != std::string::npos) {
    return Fail(filebrowser::Failure("Use the File Browser server URL, not a public download or API link"));
  }
  path = paths::Clean("/" + path);
  if (path != "/") path += "/";
  curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto text = CurlUrlPart(url.get(), CURLUPART_URL);
  if (!text) return Fail(filebrowser::Failure(kExample));

  Config result;
  result.source = *text;
  result.host = host;
  if (auto port = CurlUrlPart(url.get(), CURLUPART_PORT)) result.host += ":" + *port;
  result.label = result.host + path.substr(0, path.size() - 1);
  result.protocol = "filebrowser";
  result.port = 0;
  result.user = config.user;
  result.password = config.password;
  result.path = paths::Clean("/" + config.path);
  result.remember = config.remember;
  if (result.user.empty()) return Fail(filebrowser::Failure("Enter your File Browser username"));
  return result;
}

}  // namespace tovali::remote
