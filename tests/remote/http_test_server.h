// One nginx for all HTTP tests of this program, with the test files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "fixtures/nginx.h"
#include "http_nginx_locations.h"

namespace tovali::testing {

inline constexpr std::int64_t kVideoSize = 3 * 1024 * 1024 + 123;

// Started on first use; stopped when the program ends.
inline Nginx& test_nginx() {
  static std::unique_ptr<Nginx> nginx = [] {
    auto server = std::make_unique<Nginx>();
    write_pattern_file(server->root() + "/video.mp4", kVideoSize, 7);
    write_pattern_file(server->root() + "/clip.mp4", 1000, 8);
    std::ofstream(server->root() + "/page.html") << "<html><body>not a video</body></html>\n";
    if (!server->start(http_test_locations(*server))) {
      ADD_FAILURE() << "nginx did not start: " << server->error_log();
    }
    return server;
  }();
  return *nginx;
}

}  // namespace tovali::testing
