// Reading folder listings of WebDAV servers: what each answer shape gives,
// and that hostile documents neither expand entities nor read local files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/listing.h"
#include "remote/webdav/webdav_listing.h"

namespace tovali::remote::webdav {
namespace {

std::string Response(const std::string& href, const std::string& props, const std::string& status = "200 OK") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 " + status + "</D:status></D:propstat></D:response>";
}

std::string Multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

std::string File(const std::string& href, int size) {
  return Response(href, "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
                            "</D:getcontentlength><D:getlastmodified>Wed, 02 Oct 2024 10:20:30 GMT"
                            "</D:getlastmodified>");
}

std::string Folder(const std::string& href) {
  return Response(href, "<D:resourcetype><D:collection/></D:resourcetype>");
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(WebDavListing, ApacheStyleAnswerGivesFoldersAndFiles) {
  const std::string document = Multistatus(Folder("/dav/Films/") + File("/dav/Films/A%20Film.mkv", 1234) +
                                           Folder("/dav/Films/Kids/") +
                                           File("http://Other.Name:8080/dav/Films/caf%C3%A9.mp4", 5));
  auto entries = ParseMultistatus(document, "/dav/Films/", "/Films");
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 3u);
  const Entry& film = (*entries)[0];
  EXPECT_EQ(film.name, "A Film.mkv");
  EXPECT_EQ(film.path, "/Films/A Film.mkv");
  EXPECT_EQ(film.size, 1234);
  EXPECT_EQ(film.modified, 1727864430LL * 1'000'000'000);
  EXPECT_FALSE(film.dir);
  EXPECT_TRUE(film.video);
  EXPECT_EQ((*entries)[1].name, "Kids");
  EXPECT_TRUE((*entries)[1].dir);
  EXPECT_EQ((*entries)[1].path, "/Films/Kids");
  EXPECT_EQ((*entries)[2].name, "café.mp4");
  EXPECT_EQ((*entries)[2].size, 5);
}

TEST(WebDavListing, PropertiesCountOnlyFromSuccessfulGroups) {
  // Nextcloud style: default namespace, a failed group for a property it lacks.
  const std::string document =
      "<multistatus xmlns=\"DAV:\"><response><href>/r/a.mp4</href>"
      "<propstat><prop><getcontentlength>77</getcontentlength><resourcetype/></prop>"
      "<status>HTTP/1.1 200 OK</status></propstat>"
      "<propstat><prop><getlastmodified>Wed, 02 Oct 2024 10:20:30 GMT</getlastmodified>"
      "<getcontentlength>999</getcontentlength></prop>"
      "<status>HTTP/1.1 404 Not Found</status></propstat></response>"
      "<response><href>/r/gone.mp4</href><status>HTTP/1.1 404 Not Found</status></response>"
      "<x:response xmlns:x=\"urn:other\"><href>/r/foreign.mp4</href></x:response></multistatus>";
  auto entries = ParseMultistatus(document, "/r/", "/");
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "/a.mp4");
  EXPECT_EQ((*entries)[0].size, 77);
  EXPECT_EQ((*entries)[0].modified, 0);
}

TEST(WebDavListing, NamesStayInsideTheFolderAsked) {
  const struct {
    const char* href;
    const char* name;  // "" when the item is dropped
  } cases[] = {
      {"/dav/Films/plain.mkv", "plain.mkv"},
      {"/dav/Films/sub/", "sub"},
      {"/dav/Films/", ""},                   // the folder itself
      {"/dav/Films", ""},                    // the folder without its slash
      {"/dav/Films/a%2Fb.mkv", ""},          // an encoded slash makes two names
      {"/dav/Films/a/b.mkv", ""},            // a grandchild
      {"/dav/Films/..", ""},
      {"/dav/Films/%2E%2E/", ""},
      {"/dav/Films/.", ""},
      {"/dav/Films/../../etc/passwd", ""},
      {"/dav/Other/x.mkv", ""},              // another folder
      {"/dav/Filmsx.mkv", ""},               // shares only the prefix
      {"/dav/Films/bad%zzescape.mkv", ""},   // an escape that does not decode
      {"/dav/Films/nul%00.mkv", ""},
      {"https://elsewhere.example/dav/Films/c.mp4", "c.mp4"},
      {"http://host", ""},
      {"/dav/Films/q.mkv?x=1", "q.mkv"},
      {"  /dav/Films/spaced.mkv\n", "spaced.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(NameFromHref(c.href, "/dav/Films/"), c.name);
  }
  auto entries = ParseMultistatus(Multistatus(File("/dav/Films/a%2Fb.mkv", 1) + File("/dav/Films/..", 1) +
                                              File("/dav/Films/ok.mkv", 1)),
                                  "/dav/Films/", "/Films");
  ASSERT_TRUE(entries);
  EXPECT_EQ(Names(*entries), std::vector<std::string>{"ok.mkv"});
}

TEST(WebDavListing, HostileDocumentsAreRefusedWithoutExpansion) {
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  const struct {
    const char* name;
    std::string document;
    std::string message;
  } cases[] = {
      {"billion laughs",
       laughs + "<D:multistatus xmlns:D=\"DAV:\">" + File("/d/&lol9;.mkv", 1) + "</D:multistatus>",
       "The WebDAV folder listing declares a document type; it was refused"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<D:multistatus xmlns:D=\"DAV:\">" + File("/d/&x;.mkv", 1) + "</D:multistatus>",
       "The WebDAV folder listing declares a document type; it was refused"},
      {"external document type",
       "<!DOCTYPE m SYSTEM \"http://127.0.0.1:1/evil.dtd\"><D:multistatus xmlns:D=\"DAV:\"/>",
       "The WebDAV folder listing declares a document type; it was refused"},
      {"undeclared entity", Multistatus(File("/d/&x;.mkv", 1)),
       "The WebDAV server's folder listing could not be read"},
      {"not XML", "<html><body>Sign in</body>", "The WebDAV server's folder listing could not be read"},
      {"nested without end", std::string(10000, '<') , "The WebDAV server's folder listing could not be read"},
      {"nested too deeply",
       [] {
         std::string deep;
         for (int i = 0; i < 200; ++i) deep += "<a>";
         return deep;
       }(),
       "The WebDAV folder listing is nested too deeply to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = ParseMultistatus(c.document, "/d/", "/");
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().Text(), c.message);
  }
}

TEST(WebDavListing, PiecesParseAsTheWholeAndEntriesStopPastTheBound) {
  std::string responses;
  for (std::size_t i = 0; i < kMaxListEntries + 5; ++i) responses += File("/d/f" + std::to_string(i) + ".mkv", 1);
  const std::string document = Multistatus(responses);
  MultistatusParser parser("/d/", "/");
  for (std::size_t at = 0; at < document.size(); at += 4093) {
    ASSERT_TRUE(parser.Feed(std::string_view(document).substr(at, 4093), false));
  }
  ASSERT_TRUE(parser.Feed({}, true));
  auto entries = parser.TakeEntries();
  ASSERT_EQ(entries.size(), kMaxListEntries + 1);
  EXPECT_EQ(entries[0].name, "f0.mkv");
  EXPECT_EQ(entries.back().name, "f" + std::to_string(kMaxListEntries) + ".mkv");
}

}  // namespace
}  // namespace tovali::remote::webdav
