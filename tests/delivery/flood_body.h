// What the flood servers' LAN presentation answers, for the test to check.
#pragma once

#include <string>

namespace tovali::test {

inline std::string LanBody() {
  std::string body(64 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  return body;
}

}  // namespace tovali::test
