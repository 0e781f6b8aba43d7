// libcurl's URL parser with ownership: the sources that read http(s)
// addresses typed or pasted by the user parse them with it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tovali::remote {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL, or none when the URL lacks it.
inline std::optional<std::string> CurlUrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text = value;
  curl_free(value);
  return text;
}

}  // namespace tovali::remote
