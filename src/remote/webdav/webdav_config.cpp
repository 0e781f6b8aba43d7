// Turning whatever the user pasted (a WebDAV address, a folder link of the
// Nextcloud or ownCloud web interface) into the WebDAV root and a start folder.
#include <curl/curl.h>

#include "base/http_server.h"
#include "base/paths.h"
#include "base/text.h"
#include "remote/errors.h"
#include "remote/http/curl_url.h"
#include "remote/http/http_url.h"
#include "remote/webdav/webdav.h"

namespace tovali::remote {
namespace {

constexpr const char* kExample = "Enter the WebDAV address, for example https://cloud.example.com/remote.php/webdav/";

struct Cut {
  std::string root;    // decoded path of the WebDAV root
  std::string folder;  // the folder the link showed, empty when none
};

// Where `marker` stands in `path` as whole segments, or npos.
std::size_t FindSegments(const std::string& path, std::string_view marker) {
  for (auto at = path.find(marker); at != std::string::npos; at = path.find(marker, at + 1)) {
    const std::size_t end = at + marker.size();
    if (end == path.size() || path[end] == '/') return at;
  }
  return std::string::npos;
}

// Nextcloud and ownCloud serve WebDAV below "remote.php": per user at
// "remote.php/dav/files/<user>/" and for the signed-in user at
// "remote.php/webdav/". Their web interface shows a folder at
// "[index.php/]apps/files/...?dir=<folder>".
Cut CutLink(const std::string& path, std::string_view query) {
  constexpr std::string_view kUserFiles = "/remote.php/dav/files/";
  if (auto at = path.find(kUserFiles); at != std::string::npos) {
    const std::size_t user_end = path.find('/', at + kUserFiles.size());
    if (user_end == std::string::npos) return {path + "/", ""};
    return {path.substr(0, user_end + 1), path.substr(user_end)};
  }
  constexpr std::string_view kLegacy = "/remote.php/webdav";
  if (auto at = FindSegments(path, kLegacy); at != std::string::npos) {
    const std::size_t end = at + kLegacy.size();
    return {path.substr(0, end) + "/", path.substr(end)};
  }
  if (auto at = FindSegments(path, "/apps/files"); at != std::string::npos) {
    std::string base = path.substr(0, at);
    if (base.ends_with("/index.php")) base.resize(base.size() - 10);
    // The query is read as the web server reads it.
    tovali::http::Request link;
    link.query = std::string(query);
    return {base + kLegacy.data() + "/", link.QueryValue("dir")};
  }
  return {path, ""};
}

}  // namespace

Result<Config> NormalizeWebDavConfig(Config config) {
  CurlUrl url = ParseHttpUrl(strings::TrimSpace(config.source));
  if (!url) return Fail(SourceFailure(kExample));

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

  const std::string path = CurlUrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  const Cut cut = CutLink(path, CurlUrlPart(url.get(), CURLUPART_QUERY).value_or(""));
  // A folder the link showed opens there, unless a start folder was chosen.
  if (!cut.folder.empty() && (config.path.empty() || config.path == "/")) config.path = cut.folder;
  std::string root = paths::Clean("/" + cut.root);
  if (root != "/") root += "/";
  const std::string escaped = EscapePath(root);
  curl_url_set(url.get(), CURLUPART_PATH, escaped.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto text = CurlUrlPart(url.get(), CURLUPART_URL);
  if (!text) return Fail(SourceFailure(kExample));

  Config result;
  result.source = *text;
  result.host = host;
  if (auto port = CurlUrlPart(url.get(), CURLUPART_PORT)) result.host += ":" + *port;
  result.label = result.host + root.substr(0, root.size() - 1);
  result.protocol = "webdav";
  result.port = 0;
  result.user = config.user;
  result.password = config.password;
  result.path = paths::Clean("/" + config.path);
  result.remember = config.remember;
  return result;
}

}  // namespace tovali::remote
