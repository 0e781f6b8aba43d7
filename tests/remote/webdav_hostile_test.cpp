// The WebDAV source against a scripted server on loopback that answers as
// a hostile or broken one would: entity bombs, external entities, endless
// listings, names that leave the folder, redirects away from the root.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http_server.h"
#include "base/mutex.h"
#include "remote/webdav/webdav.h"
#include "remote/webdav/webdav_listing.h"

namespace tovali::remote {
namespace {

std::string File(const std::string& href, int size) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
         std::to_string(size) + "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
         "</D:propstat></D:response>";
}

constexpr const char* kOpen = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
constexpr const char* kClose = "</D:multistatus>";

// A server whose answers the test writes, which remembers what it was asked.
class ScriptedServer {
 public:
  using Script = std::function<void(tovali::http::ResponseWriter&, const tovali::http::Request&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    auto server = tovali::http::Server::Listen(
        "127.0.0.1", 0, [this](tovali::http::ResponseWriter& w, const tovali::http::Request& r) {
          {
            MutexLock lock(mu_);
            seen_.push_back(r.method + " " + r.path + " auth=" + r.header.Get("Authorization"));
          }
          script_(w, r);
        });
    EXPECT_TRUE(server) << server.error().Text();
    if (server) server_ = std::move(*server);
  }
  ~ScriptedServer() {
    if (server_) (void)server_->Close();
  }

  std::string Url(const std::string& path) const { return "http://" + server_->Address() + path; }
  std::vector<std::string> Seen() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::unique_ptr<tovali::http::Server> server_;
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

void Answer(tovali::http::ResponseWriter& w, int status, const std::string& body) {
  w.Headers().Set("Content-Type", "application/xml; charset=utf-8");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Sends `total` bytes of a listing that never ends, in pieces, until the
// client leaves; with `announce`, the length is said up front.
void Endless(tovali::http::ResponseWriter& w, std::size_t total, bool announce) {
  w.Headers().Set("Content-Type", "application/xml");
  if (announce) w.Headers().Set("Content-Length", std::to_string(total));
  w.WriteHeader(207);
  if (!w.Write(kOpen)) return;
  std::string piece;
  for (int i = 0; piece.size() < (1 << 20); ++i) piece += File("/big/f" + std::to_string(i) + ".mkv", 1);
  for (std::size_t sent = 0; sent + piece.size() < total; sent += piece.size()) {
    if (!w.Write(piece)) return;
  }
}

Config Settings(const std::string& url) {
  Config config;
  config.protocol = "webdav";
  config.source = url;
  config.user = "anna";
  config.password = "secret";
  return config;
}

TEST(WebDavHostile, ListingsThatWouldExpandReadOrNeverEndAreRefused) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\">";
  std::string previous = "a";
  for (int i = 0; i < 9; ++i) {
    const std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
    laughs += "\">";
    previous = name;
  }
  laughs += "]><D:multistatus xmlns:D=\"DAV:\">" + File("/bomb/&" + previous + ";.mkv", 1) + kClose;
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<D:multistatus xmlns:D=\"DAV:\">" + File("/xxe/&x;.mkv", 1) + kClose;
  constexpr std::size_t kHundredMb = 100 * 1024 * 1024;

  ScriptedServer server([&](tovali::http::ResponseWriter& w, const tovali::http::Request& r) {
    if (r.path.starts_with("/bomb/")) return Answer(w, 207, laughs);
    if (r.path.starts_with("/xxe/")) return Answer(w, 207, external);
    if (r.path.starts_with("/streamed/")) return Endless(w, kHundredMb, false);
    if (r.path.starts_with("/announced/")) return Endless(w, kHundredMb, true);
    Answer(w, 404, "");
  });
  const std::string limit = "This WebDAV folder listing exceeds the " +
                            std::to_string(webdav::kMaxMultistatus >> 20) + " MiB limit";
  const struct {
    const char* root;
    std::string message;
  } cases[] = {
      {"/bomb/", "The WebDAV folder listing declares a document type; it was refused"},
      {"/xxe/", "The WebDAV folder listing declares a document type; it was refused"},
      {"/streamed/", limit},
      {"/announced/", limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto opened = OpenWebDav(Context::Background(), Settings(server.Url(c.root)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.message);
    EXPECT_EQ(opened.error().Text().find("root:"), std::string::npos);
  }
}

TEST(WebDavHostile, NamesThatLeaveTheFolderAreDropped) {
  ScriptedServer server([](tovali::http::ResponseWriter& w, const tovali::http::Request& r) {
    if (r.method != "PROPFIND") return Answer(w, 405, "");
    Answer(w, 207, std::string(kOpen) + File("/share/Films/", 0) + File("/share/Films/a%2Fb.mkv", 1) +
                       File("/share/Films/..", 1) + File("/share/Films/%2e%2e/", 1) +
                       File("/share/Films/sub/deeper.mkv", 1) + File("/share/passwd", 1) +
                       File("http://127.0.0.1:1/share/Films/ok.mkv", 3) + kClose);
  });
  Config config = Settings(server.Url("/share/"));
  config.path = "/Films";
  auto opened = OpenWebDav(Context::Background(), config);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto listed = (*opened)->List(Context::Background(), "/Films");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "/Films/ok.mkv");
  EXPECT_EQ((*listed)[0].size, 3);
}

TEST(WebDavHostile, RedirectsStayUnderTheRootAndLoginsStayHome) {
  ScriptedServer other([](tovali::http::ResponseWriter& w, const tovali::http::Request&) {
    Answer(w, 207, std::string(kOpen) + kClose);
  });
  ScriptedServer server([&](tovali::http::ResponseWriter& w, const tovali::http::Request& r) {
    // The login is in play: asked for first, as a real share would.
    if (r.header.Get("Authorization").empty()) {
      w.Headers().Set("WWW-Authenticate", "Basic realm=\"share\"");
      return Answer(w, 401, "");
    }
    auto redirect = [&](const std::string& location) {
      w.Headers().Set("Location", location);
      Answer(w, 301, "");
    };
    if (r.path == "/root/moved/") return redirect("/root/here/");
    if (r.path == "/root/up/") return redirect("/outside/");
    if (r.path == "/root/dots/") return redirect("/root/../outside/");
    if (r.path == "/root/host/") return redirect(other.Url("/root/here/"));
    if (r.path == "/root/user/") return redirect("http://anna:x@" + server.Url("/root/here/").substr(7));
    if (r.path == "/root/" || r.path == "/root/here/") {
      return Answer(w, 207, std::string(kOpen) + File("/root/here/v.mkv", 5) + kClose);
    }
    Answer(w, 404, "");
  });
  auto opened = OpenWebDav(Context::Background(), Settings(server.Url("/root/")));
  ASSERT_TRUE(opened) << opened.error().Text();
  WebDavFs& source = **opened;

  auto followed = source.List(Context::Background(), "/moved");
  ASSERT_TRUE(followed) << followed.error().Text();
  ASSERT_EQ(followed->size(), 1u);

  for (const char* away : {"/up", "/dots", "/host", "/user"}) {
    SCOPED_TRACE(away);
    auto refused = source.List(Context::Background(), away);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "The WebDAV server redirected outside its WebDAV address; enter the final address");
  }
  // Nothing went to the other server, nor outside the root on this one,
  // though the login went with every request after the first challenge.
  EXPECT_TRUE(other.Seen().empty());
  const auto seen = server.Seen();
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0], "PROPFIND /root/ auth=");
  const std::string login = "auth=" + http::BasicAuthorization("anna", "secret");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].starts_with("PROPFIND /root/")) << seen[i];
    EXPECT_TRUE(seen[i].ends_with(login)) << seen[i];
  }
}

}  // namespace
}  // namespace tovali::remote
