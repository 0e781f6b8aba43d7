// An FTP server opened, browsed and played through tovali-headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "headless.h"
#include "hostile_ftp.h"
#include "temp_dir.h"
#include "vsftpd.h"

namespace tovali::testing {
namespace {

using nlohmann::json;

TEST(FtpSource, ConnectBrowsePlay) {
  Vsftpd server;
  std::string data(700000, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values before it repeats; byte 20 is 260 %
  // 256 = 4. Line ends and zero bytes are among them, so a text-mode transfer would alter the
  // data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 256);
  std::filesystem::create_directories(server.root() + "/films");
  std::ofstream(server.root() + "/films/clip.mp4", std::ios::binary) << data;
  server.share(server.root());

  TempDir dir;
  // Declared after the directory, so the program is destroyed before its data directory is.
  Headless program({"-data-dir", dir.path()});
  json config = {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", Vsftpd::user()}, {"password", Vsftpd::password()},
                 {"path", server.root() + "/films"}, {"remember", false}};
  program.send({{"action", "connect"}, {"config", config}});
  auto listing = program.until("listing");
  ASSERT_TRUE(listing);
  std::vector<std::string> seen;
  for (const auto& e : program.skipped) seen.push_back(e["type"]);
  // The exact order matters: the checks by index below rely on "status" being first and
  // "connected" fourth.
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "stop", "hosts", "connected", "loading", "status"}));
  EXPECT_EQ(program.skipped[0]["text"], "Connecting to 127.0.0.1…");
  EXPECT_EQ(program.skipped[3], (json{{"type", "connected"}, {"label", "FTP · 127.0.0.1"}, {"readonly", false}}));
  ASSERT_EQ((*listing)["entries"].size(), 1u);
  EXPECT_EQ((*listing)["entries"][0]["size"], data.size());

  program.send({{"action", "play"}, {"path", server.root() + "/films/clip.mp4"}});
  auto play = program.until("play");
  ASSERT_TRUE(play);
  std::string fetched = dir.path() + "/fetched";
  // With -f an HTTP error status also makes curl exit with a failure, and the quotes keep the
  // shell from interpreting the URL.
  ASSERT_EQ(std::system(("curl -sf -o " + fetched + " '" + (*play)["url"].get<std::string>() + "'").c_str()), 0);
  std::ifstream in(fetched, std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 700000 bytes.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data);

  // The saved source carries no password.
  EXPECT_EQ(program.finish(), 0);
  // Read only once the program has exited, so anything it saves on the way out is included.
  std::ifstream settings(dir.path() + "/.tovali.json");
  std::string saved(std::istreambuf_iterator<char>(settings), {});
  // Finding the protocol first proves that the source was saved; without it, a missing file would
  // pass the password check.
  EXPECT_NE(saved.find("\"protocol\": \"ftp\""), std::string::npos);
  EXPECT_EQ(saved.find(Vsftpd::password()), std::string::npos);
}

TEST(FtpSource, WrongPasswordIsTheServersReply) {
  Vsftpd server;
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  program.send({{"action", "connect"},
                {"config", {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                            {"user", Vsftpd::user()}, {"password", "nope"}}}});
  auto error = program.until("error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["text"], "530 Login incorrect.");
  // Takes the very next event rather than searching for one, so nothing may come between the error
  // and this status.
  auto status = program.next();
  EXPECT_EQ((*status)["text"], "Connection failed");
  EXPECT_EQ(program.finish(), 0);
}

// A server that answers with garbage ends one command in an error; the
// program goes on answering.
TEST(FtpSource, HostileRepliesEndInAnErrorAndTheProgramGoesOn) {
  // An EPSV reply carries the port after the third bar: the first has letters there, the second a
  // number far beyond 65535.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"EPSV", "229 Entering Extended Passive Mode (|||abc|)\r\n"},
      {"EPSV", "229 Entering Extended Passive Mode (|||99999999999|)\r\n"},
      {"FEAT", "211 MLST type*;size*;\r\n"},  // then an MLSD size past any integer
  };
  TempDir dir;
  Headless program({"-data-dir", dir.path()});
  // One program meets all the servers in turn, so a crash or a hang caused by one reply also fails
  // what follows. The server lives for one round only.
  for (const auto& [verb, reply] : replies) {
    SCOPED_TRACE(reply);
    HostileFtp::Script script;
    script.replies[verb] = reply;
    // Set in every round, though only the FEAT round expects a listing. The size has more digits
    // than a 64-bit integer can hold.
    script.data = "type=file;size=99999999999999999999999; huge.mp4\r\n";
    HostileFtp server(script);
    program.send({{"action", "connect"},
                  {"config", {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                              {"user", "u"}, {"password", "p"}}}});
    if (verb == "FEAT") {
      // The bad line is left out of an otherwise good listing.
      auto listing = program.until("listing");
      ASSERT_TRUE(listing);
      // A listing without entries arrives as null, not as an empty array.
      EXPECT_TRUE((*listing)["entries"].is_null()) << listing->dump();
    } else {
      auto error = program.until("error");
      ASSERT_TRUE(error);
      EXPECT_TRUE((*error)["text"].get<std::string>().starts_with("FTP: malformed EPSV reply")) << error->dump();
    }
    // An answer to an unrelated command shows that the program still reads its input after the bad
    // reply.
    program.send({{"action", "metrics"}});
    ASSERT_TRUE(program.until("transfer"));
  }
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
}  // namespace tovali::testing
