// The host-key exchange of the SFTP source against a real sshd.
#include <sys/stat.h>

#include <filesystem>

#include "sftp_support.h"

namespace tovali::remote {
namespace {

int line_count(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SftpTrust, UnknownKeyAsksWithoutWriting) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  const std::string address = "127.0.0.1:" + std::to_string(setup.server.port());

  auto fs = setup.connect(setup.config());
  ASSERT_FALSE(fs);
  const auto* trust = fs.error().As<TrustError>();
  ASSERT_NE(trust, nullptr) << fs.error().Text();
  EXPECT_EQ(trust->host, address);
  EXPECT_EQ(trust->fingerprint, setup.server.fingerprint());
  EXPECT_TRUE(trust->fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(trust->fingerprint.find('='), std::string::npos);
  EXPECT_EQ(fs.error().Text(), "Confirm the SSH host key for " + address + ": " + trust->fingerprint);
  EXPECT_FALSE(std::filesystem::exists(setup.known_hosts));

  // An existing file with other hosts is left as it was.
  {
    std::ofstream(setup.known_hosts) << "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
  }
  std::string before = slurp(setup.known_hosts);
  fs = setup.connect(setup.config());
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().As<TrustError>(), nullptr);
  EXPECT_EQ(slurp(setup.known_hosts), before);
}

TEST(SftpTrust, ConfirmedKeyIsRecordedOnceOwnerOnly) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  {
    std::ofstream(setup.known_hosts) << "# kept\n";
  }
  ::chmod(setup.known_hosts.c_str(), 0644);

  Config config = setup.config();
  config.trust = setup.server.fingerprint();
  auto fs = setup.connect(config);
  ASSERT_TRUE(fs) << fs.error().Text();
  (*fs)->Close();

  std::string text = slurp(setup.known_hosts);
  EXPECT_EQ(line_count(text), 2) << text;
  std::string line = text.substr(text.find('\n') + 1);
  EXPECT_TRUE(line.starts_with("[127.0.0.1]:" + std::to_string(setup.server.port()) + " ssh-ed25519 "))
      << line;
  struct stat info {};
  ASSERT_EQ(::stat(setup.known_hosts.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Known now: no question, no new line, whatever Trust holds.
  auto again = setup.connect(setup.config());
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Close();
  EXPECT_EQ(slurp(setup.known_hosts), text);
}

TEST(SftpTrust, PortTwentyTwoIsRecordedWithTheBareHost) {
  if (!testing::port_free(22)) GTEST_SKIP() << "port 22 is taken on this machine";
  SftpSetup setup{testing::Sshd(22), TempDir()};
  SKIP_WITHOUT_SSHD(setup);
  Config config = setup.config();
  config.port = 0;  // the default port
  config.trust = setup.server.fingerprint();
  auto fs = setup.connect(config);
  ASSERT_TRUE(fs) << fs.error().Text();
  (*fs)->Close();
  std::string text = slurp(setup.known_hosts);
  EXPECT_EQ(line_count(text), 1);
  EXPECT_TRUE(text.starts_with("127.0.0.1 ssh-ed25519 ")) << text;
}

TEST(SftpTrust, MismatchedTrustAsksAgainWithTheRealKey) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  Config config = setup.config();
  config.trust = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto fs = setup.connect(config);
  ASSERT_FALSE(fs);
  const auto* trust = fs.error().As<TrustError>();
  ASSERT_NE(trust, nullptr) << fs.error().Text();
  EXPECT_EQ(trust->fingerprint, setup.server.fingerprint());
  EXPECT_FALSE(std::filesystem::exists(setup.known_hosts));
}

TEST(SftpTrust, ChangedKeyIsRefusedWhateverTrustHolds) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  auto fs = setup.trusted();
  ASSERT_TRUE(fs);
  fs->Close();
  std::string recorded = slurp(setup.known_hosts);

  setup.server.new_host_key();
  ASSERT_TRUE(setup.server.problem().empty()) << setup.server.problem();
  for (std::string trust : {std::string(), setup.server.fingerprint()}) {
    Config config = setup.config();
    config.trust = trust;
    auto refused = setup.connect(config);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("SSH host key verification failed: "))
        << refused.error().Text();
    EXPECT_EQ(refused.error().As<TrustError>(), nullptr);
  }
  EXPECT_EQ(slurp(setup.known_hosts), recorded);
}

TEST(SftpTrust, Ipv6LiteralIsDialledInBrackets) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  auto fs = setup.connect(setup.config("::1"));
  ASSERT_FALSE(fs);
  const auto* trust = fs.error().As<TrustError>();
  ASSERT_NE(trust, nullptr) << fs.error().Text();
  EXPECT_EQ(trust->host, "[::1]:" + std::to_string(setup.server.port()));

  auto trusted = setup.trusted("::1");
  ASSERT_TRUE(trusted);
  auto listed = trusted->List(test_context(), setup.server.root());
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().Text());
  EXPECT_TRUE(slurp(setup.known_hosts).starts_with("[::1]:" + std::to_string(setup.server.port()) + " "));
}

TEST(SftpTrust, WrongPasswordIsALoginFailure) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  Config config = setup.config();
  config.trust = setup.server.fingerprint();
  config.password = "not-the-password";
  auto fs = setup.connect(config);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().As<TrustError>(), nullptr);
  EXPECT_NE(fs.error().Text().find("login"), std::string::npos) << fs.error().Text();
}

TEST(SftpTrust, ClosedPortFailsToDial) {
  SftpSetup setup;
  SKIP_WITHOUT_SSHD(setup);
  Config config = setup.config();
  config.port = 1;
  auto fs = setup.connect(config);
  ASSERT_FALSE(fs);
  EXPECT_NE(fs.error().Text().find("Connection refused"), std::string::npos) << fs.error().Text();
}

}  // namespace
}  // namespace tovali::remote
