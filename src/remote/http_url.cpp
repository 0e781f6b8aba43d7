#include "remote/http_url.h"

#include <cctype>
#include <string>

namespace tovali::remote {

bool IsHTTP(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::string head;
  for (char c : text.substr(0, 8)) head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace tovali::remote
