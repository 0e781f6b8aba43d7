// Shared pieces of the SFTP source tests: a running sshd, a known-hosts
// file in a temporary folder, and settings that reach the server.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fixtures/sshd.h"
#include "remote/connect.h"
#include "remote/errors.h"
#include "temp_dir.h"

namespace tovali::remote {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline ContextPtr test_context() {
  static auto root = Context::WithTimeout(Context::Background(), std::chrono::minutes(5));
  return root.first;
}

struct SftpSetup {
  testing::Sshd server;
  TempDir home;
  std::string known_hosts = home.path() + "/.tovali_known_hosts";

  Config config(const std::string& host = "127.0.0.1") const {
    Config c;
    c.protocol = "sftp";
    c.host = host;
    c.port = server.port();
    c.user = testing::Sshd::user();
    c.password = server.password();
    c.path = "/";
    return c;
  }

  Result<FsPtr> connect(const Config& c) { return Connect(test_context(), known_hosts, c); }

  // Connects after confirming the host key the way the shell does.
  FsPtr trusted(const std::string& host = "127.0.0.1") {
    Config c = config(host);
    c.trust = server.fingerprint();
    auto fs = connect(c);
    EXPECT_TRUE(fs) << (fs ? "" : fs.error().Text());
    return fs ? *fs : nullptr;
  }
};

#define SKIP_WITHOUT_SSHD(setup)                                     \
  if (!(setup).server.problem().empty()) {                           \
    GTEST_SKIP() << (setup).server.problem();                        \
  }

}  // namespace tovali::remote
