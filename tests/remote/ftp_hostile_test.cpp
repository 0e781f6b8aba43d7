// The FTP source against a server that lies, stalls or sends garbage: every
// case ends in an error value or a cleaned listing, within the context.
#include <gtest/gtest.h>

#include <thread>

#include "hostile_ftp.h"
#include "remote/ftp/ftp.h"
#include "remote/ftp/ftp_client.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;
using testing::HostileFtp;

// The port comes from the server object, so the server has to be constructed before its settings
// are asked for.
Config settings(const HostileFtp& server) {
  Config config;
  config.protocol = "ftp";
  config.host = "127.0.0.1";
  config.port = server.port();
  config.user = "viewer";
  config.password = "secret";
  return config;
}

// Builds one Unix-style LIST line ending in CRLF. Size and time go in as given, so a case can put
// a number too long for any integer in either column and keep the rest of the line well formed.
std::string unix_line(const std::string& name, const std::string& size = "5",
                      const std::string& when = "18:30") {
  return "-rw-r--r--    1 1000     1000 " + size + " Mar 09 " + when + " " + name + "\r\n";
}

// A multi-line reply: "211-" opens it and "211 " closes it. Its MLST line is what moves the client
// from LIST to MLSD, which the multi-line FEAT case checks by requiring that LIST is not sent.
const std::string kMlstFeatures =
    "211-Features:\r\n EPSV\r\n MLST type*;size*;modify*;\r\n PASV\r\n UTF8\r\n211 End\r\n";

using Replies = std::map<std::string, std::string>;

// A server answering the commands in `replies` as written, and the others
// the ordinary way with `data` on the data connection.
HostileFtp::Script answering(Replies replies, std::string data = {}) {
  HostileFtp::Script script;
  script.replies = std::move(replies);
  script.data = std::move(data);
  return script;
}

HostileFtp::Script greeting(std::string text) {
  HostileFtp::Script script;
  script.greeting = std::move(text);
  return script;
}

HostileFtp::Script endless(Replies replies, std::string data) {
  auto script = answering(std::move(replies), std::move(data));
  script.endless = true;
  return script;
}

// Each case gets its own server and source, runs one operation and compares either the exact error
// text or the cleaned names. It then searches the server's command log for a command that must be
// missing, which shows that a bad reply stopped the client before the next step: after EPSV gives
// port 65536, for instance, no RETR follows.
TEST(FtpHostile, EveryReplyEndsInAnErrorOrACleanListing) {
  enum class Op { list, download };
  struct Case {
    const char* what;
    HostileFtp::Script script;
    Op op;
    std::string path;
    std::string error;               // the expected error; empty: a listing
    std::vector<std::string> names;  // the listing, folders first
    const char* never_sent;          // a command that must not reach the server
  };
  // The length is passed because the constructor from a plain literal stops at the first NUL and
  // would leave "bad". The 12 counts 3 letters, the NUL and the 8 bytes of "name.mp4".
  const std::string nul_name("bad\0name.mp4", 12);
  const std::vector<Case> cases = {
      {"EPSV port that is no number",
       answering({{"EPSV", "229 Entering Extended Passive Mode (|||abc|)\r\n"}}), Op::list, "/",
       "FTP: malformed EPSV reply: 229 Entering Extended Passive Mode (|||abc|)", {}, "LIST"},
      {"EPSV port past any integer",
       answering({{"EPSV", "229 Entering Extended Passive Mode (|||99999999999|)\r\n"}}), Op::list, "/",
       "FTP: malformed EPSV reply: 229 Entering Extended Passive Mode (|||99999999999|)", {}, "LIST"},
      {"EPSV port 0", answering({{"EPSV", "229 Entering Extended Passive Mode (|||0|)\r\n"}}),
       Op::list, "/", "FTP: malformed EPSV reply: 229 Entering Extended Passive Mode (|||0|)", {},
       "LIST"},
      {"download after an EPSV port out of range",
       answering({{"EPSV", "229 Entering Extended Passive Mode (|||65536|)\r\n"}}), Op::download,
       "/v.mp4", "FTP: malformed EPSV reply: 229 Entering Extended Passive Mode (|||65536|)", {},
       "RETR"},
      {"PASV byte past any integer",
       answering({{"EPSV", "500 Unknown command.\r\n"},
                  {"PASV", "227 Entering Passive Mode (127,0,0,1,99999999999,1)\r\n"}}),
       Op::list, "/",
       "FTP: malformed PASV reply: 227 Entering Passive Mode (127,0,0,1,99999999999,1)", {}, "LIST"},
      {"PASV byte over 255",
       answering({{"EPSV", "500 Unknown command.\r\n"},
                  {"PASV", "227 Entering Passive Mode (127,0,0,1,256,1)\r\n"}}),
       Op::list, "/", "FTP: malformed PASV reply: 227 Entering Passive Mode (127,0,0,1,256,1)", {},
       "LIST"},
      {"PASV with five numbers",
       answering({{"EPSV", "500 Unknown command.\r\n"},
                  {"PASV", "227 Entering Passive Mode (127,0,0,1,8)\r\n"}}),
       Op::list, "/", "FTP: malformed PASV reply: 227 Entering Passive Mode (127,0,0,1,8)", {}, "LIST"},
      {"greeting with a NUL byte in its code", greeting(std::string("22\0 Ready.\r\n", 12)),
       Op::list, "/", "FTP: malformed reply: 22? Ready.", {}, "USER"},
      {"greeting that never ends",
       greeting([] {
         std::string lines;
         // The dash after the code marks a reply that goes on, so 1200 of these 14-byte lines make
         // 16800 bytes without an end. The client has to give up on length, as no closing "220 "
         // line arrives.
         for (int i = 0; i < 1200; ++i) lines += "220-Welcome.\r\n";
         return lines;
       }()),
       Op::list, "/", "FTP: reply too long", {}, "USER"},
      {"greeting line that never ends", greeting("220 " + std::string(100000, 'x')), Op::list, "/",
       "FTP: reply too long", {}, "USER"},
      {"single-line FEAT with MLST and a size past any integer",
       answering({{"FEAT", "211 MLST type*;size*;\r\n"}},
                 "type=file;size=99999999999999999999999; huge.mp4\r\n"
                 "type=file;size=5;modify=99999999999999; late.mp4\r\n"
                 "type=file;size=5; ok.mp4\r\n"),
       Op::list, "/", "", {"ok.mp4"}, "LIST"},
      {"multi-line FEAT with MLST and names that are no names",
       answering({{"FEAT", kMlstFeatures}},
                 "type=cdir; .\r\ntype=pdir; ..\r\ntype=dir;modify=20240101000000; Shows\r\n"
                 "type=file;size=3; a/b.mp4\r\ntype=file;size=3; " + nul_name + "\r\n"
                 "type=file;size=3; bad\rname.mp4\r\n"
                 "type=file;size=3;modify=20240101000000; a.mp4\r\n"),
       Op::list, "/", "", {"Shows", "a.mp4"}, "LIST"},
      {"LIST with names and numbers that are no names and numbers",
       answering({}, unix_line(".") + unix_line("..") + unix_line(nul_name) +
                         unix_line("bad\rname.mp4") + unix_line("a/b.mp4") +
                         unix_line("huge.mp4", "99999999999999999999") +
                         unix_line("late.mp4", "5", "99999999999") +
                         unix_line("noon.mp4", "5", "12:99") +
                         "01-02-99999999999  09:05AM  5 dos.mp4\r\n" + unix_line("good.mp4")),
       Op::list, "/", "", {"good.mp4"}, "MLSD"},
      {"listing a path with a NUL byte", answering({}), Op::list, std::string("/a\0b", 4),
       "Names with NUL bytes cannot be used over FTP", {}, "LIST"},
      {"downloading a path with a NUL byte", answering({}), Op::download,
       std::string("/v\0.mp4", 7), "Names with NUL bytes cannot be used over FTP", {}, "RETR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the source, so the source is destroyed first, while its server still exists.
    HostileFtp server(c.script);
    auto source = MakeFtpFs(settings(server));
    // A hang becomes a timeout error here, whose text then fails the comparison, instead of
    // blocking the whole run.
    auto ctx = Context::WithTimeout(Context::Background(), 10s).first;
    // Starts as a success: a download that opens although an error was expected leaves it
    // untouched, and the ASSERT_FALSE below then fails.
    Result<std::vector<Entry>> listed = std::vector<Entry>{};
    if (c.op == Op::download) {
      auto reader = dynamic_cast<RangeFs&>(*source).OpenRange(ctx, c.path, 0);
      if (!reader) listed = Fail(reader.error());
    } else {
      listed = source->List(ctx, c.path);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().Text();
      std::vector<std::string> names;
      for (const auto& entry : *listed) names.push_back(entry.name);
      EXPECT_EQ(names, c.names);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().Text(), c.error);
    }
    EXPECT_EQ(server.commands().find(c.never_sent), std::string::npos) << server.commands();
  }
}

// Running out of connections is told by the reply, whatever the server's words.
TEST(FtpHostile, RefusalsCarryTheirReplyAndKind) {
  // The two 530 cases carry the same code and differ only in their text, so the code alone does
  // not decide whether an error counts as exhausted.
  const struct {
    std::string greeting;
    int code;
    bool exhausted;
  } cases[] = {
      {"421 Service not available.\r\n", 421, true},
      {"530 Too many users, sorry.\r\n", 530, true},
      {"530 Login incorrect.\r\n", 530, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    HostileFtp server(greeting(c.greeting));
    auto source = MakeFtpFs(settings(server));
    auto checked = CheckFtp(Context::WithTimeout(Context::Background(), 10s).first, *source);
    ASSERT_FALSE(checked);
    const auto* reply = checked.error().As<FtpReplyError>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_EQ(checked.error().Is(ErrorKind::kResourceExhausted), c.exhausted);
  }
}

// Each case logs in, starts a listing that stalls at a different point and cancels it from a
// second thread after 300 ms. The listing has to return as canceled soon after, and its connection
// has to leave the pool.
TEST(FtpHostile, EndingTheContextEndsAStalledListingAtOnce) {
  struct Case {
    const char* what;
    HostileFtp::Script script;
  };
  // Clearing the final reply leaves a client that has all its data but still waits for the
  // transfer to be confirmed.
  auto without_end = [] {
    auto script = answering({}, unix_line("a.mp4"));
    script.done.clear();
    return script;
  };
  const std::vector<Case> cases = {
      {"LIST that never ends", endless({}, unix_line("more.mp4"))},
      {"MLSD that never ends", endless({{"FEAT", kMlstFeatures}}, "type=file;size=1; more.mp4\r\n")},
      {"no reply to LIST", answering({{"LIST", ""}})},
      {"a start but no data", answering({{"LIST", "150 Here it comes.\r\n"}})},
      {"data but no end", without_end()},
  };
  // Static, so the thread's lambda can use it without a capture although sleep_for takes it by
  // reference.
  static constexpr auto kEnd = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileFtp server(c.script);
    auto source = MakeFtpFs(settings(server));
    // The connection is made and logged in before the clock starts.
    ASSERT_TRUE(CheckFtp(Context::Background(), *source));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The lambda holds its own copy of cancel. The thread joins in its destructor, so it is
    // finished before the context and the source go away, also when an ASSERT leaves the test
    // early.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(kEnd);
      cancel();
    });
    const auto start = Clock::now();
    auto listed = source->List(ctx, "/");
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().IsCanceled()) << listed.error().Text();
    // The canceller may start its sleep slightly before the clock is read, hence the 50 ms of
    // slack. With kEnd at 300 ms the listing must return between 250 and 1000 ms.
    EXPECT_GE(waited, kEnd - 50ms);
    EXPECT_LT(waited, kEnd + 700ms);
    // The hung-up connection is not lent again.
    EXPECT_EQ(FtpStats(*source).connections, 0);
  }
}

// A range closed before its end keeps its connection only when the server's
// answer to ABOR leaves it in step; otherwise the connection is given up
// within the abort's deadline, and the next range reads through a new one.
TEST(FtpHostile, ARangeClosedEarlyKeepsItsConnectionOnlyAfterACleanAbort) {
  struct Case {
    const char* what;
    std::string done;  // the transfer's reply once we close the data connection
    std::string abor;  // the reply to ABOR
    bool deaf;         // the server answers nothing from ABOR on
    // Whether the pool still holds the connection after closing: one idle and one login for both
    // rounds, against none idle and a login per round.
    bool kept;
  };
  // The client stays in step when the replies account for both the transfer and ABOR: two replies
  // ending in 225 or 226, or one 226 for both. With 426 sent twice, the 225 comes as a third reply
  // and the connection is dropped.
  const std::vector<Case> cases = {
      {"426 and 226 both for ABOR", "", "426 Transfer aborted.\r\n226 Abort successful.\r\n", false, true},
      {"the transfer's 426, then 225 for ABOR", "426 Failure writing network stream.\r\n",
       "225 No transfer to ABOR.\r\n", false, true},
      {"one 226 for both", "", "226 Aborted.\r\n", false, true},
      {"ABOR refused", "426 Failure writing network stream.\r\n", "502 Not implemented.\r\n", false, false},
      {"the transfer's reply twice", "426 Failure.\r\n426 Failure.\r\n", "225 Aborted.\r\n", false, false},
      {"no answer from ABOR on", "426 Failure writing network stream.\r\n", "", true, false},
  };
  // More than the socket buffers hold, so the server is still sending when we close.
  std::string data(8 << 20, '\0');
  // The bytes repeat every 251 positions, a length that does not divide the 65536 bytes read, so
  // data that starts one block too late does not match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 251);
  static constexpr auto kDeadline = 250ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = answering({{"ABOR", c.abor}}, data);
    script.done = c.done;
    if (c.deaf) script.deaf_after = "ABOR";
    HostileFtp server(script);
    auto source = MakeFtpFs(settings(server));
    auto& ranges = dynamic_cast<RangeFs&>(*source);
    auto ctx = Context::WithTimeout(Context::Background(), 10s).first;
    // The second round shows what the next caller gets: the right bytes from the start of the
    // file, over the kept connection or a new one, with no leftovers of the aborted transfer.
    for (int round = 0; round < 2; ++round) {
      auto reader = ranges.OpenRange(ctx, "/v.mp4", 0);
      ASSERT_TRUE(reader) << reader.error().Text();
      std::string got(65536, '\0');
      auto read = ReadFull(**reader, got);
      ASSERT_EQ(read.count, got.size()) << (read.status ? "" : read.status.error().Text());
      EXPECT_TRUE(got == data.substr(0, got.size()));
      const auto start = Clock::now();
      // Destroying the reader is what runs the abort, so this is the step that gets timed.
      reader->reset();
      EXPECT_LT(Clock::now() - start, kDeadline + 250ms);
      EXPECT_EQ(FtpStats(*source).idle, c.kept ? 1 : 0);
      // A connection given up must also leave the total; otherwise it would keep using up a place
      // in the pool.
      EXPECT_EQ(FtpStats(*source).connections, c.kept ? 1 : 0);
    }
    EXPECT_EQ(FtpStats(*source).logins, c.kept ? 1 : 2);
    EXPECT_NE(server.commands().find("ABOR"), std::string::npos);
  }
}

}  // namespace
}  // namespace tovali::remote
