// File Browser links, endpoints, the guard's URL test, tokens and listings,
// all without a server.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "remote/errors.h"
#include "remote/filebrowser/filebrowser.h"
#include "remote/json_picker.h"
#include "remote/listing.h"

namespace tovali::remote {
namespace {

constexpr const char* kExample =
    "Enter the File Browser server URL, for example https://files.example.com/filebrowser/";
constexpr const char* kApiLink = "Use the File Browser server URL, not a public download or API link";

struct LinkCase {
  const char* pasted;
  const char* start_path;  // the start folder entered beside the link
  const char* source;      // normalised server URL, or the refusal
  const char* host;
  const char* label;
  const char* path;
  bool refused = false;
};

TEST(NormalizeFileBrowserConfig, PastedLinks) {
  const LinkCase cases[] = {
      {" HTTPS://Files.Example.COM ", "", "https://files.example.com/", "files.example.com", "files.example.com",
       "/"},
      {"http://nas:8080/fb/", "", "http://nas:8080/fb/", "nas:8080", "nas:8080/fb", "/"},
      {"http://nas/fb/files", "", "http://nas/fb/", "nas", "nas/fb", "/"},
      {"http://nas/fb/files/Movies/2024/", "", "http://nas/fb/", "nas", "nas/fb", "/Movies/2024"},
      {"http://nas/files/My%20Movies", "/", "http://nas/", "nas", "nas", "/My Movies"},
      {"http://nas/fb/files/Movies", "/Series", "http://nas/fb/", "nas", "nas/fb", "/Series"},
      {"http://nas/fb/login?redirect=%2Ffiles%2F", "", "http://nas/fb/", "nas", "nas/fb", "/"},
      {"http://nas/a//b/../fb/#x", "docs/", "http://nas/a/fb/", "nas", "nas/a/fb", "/docs"},
      {"http://nas/fb/api/public/dl/abc123", "", kApiLink, "", "", "", true},
      {"http://nas/api/raw/movie.mp4", "", kApiLink, "", "", "", true},
      {"ftp://nas/fb/", "", kExample, "", "", "", true},
      {"http:nas/fb/", "", kExample, "", "", "", true},
      {"http:///fb/", "", kExample, "", "", "", true},
      {"nas/fb", "", kExample, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    Config in;
    in.source = c.pasted;
    in.user = "ann";
    in.password = "pw";
    in.path = c.start_path;
    in.port = 8080;
    in.trust = "SHA256:dropped";
    in.remember = true;
    auto out = NormalizeFileBrowserConfig(in);
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.source);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->source, c.source);
    EXPECT_EQ(out->host, c.host);
    EXPECT_EQ(out->label, c.label);
    EXPECT_EQ(out->path, c.path);
    EXPECT_EQ(out->protocol, "filebrowser");
    EXPECT_EQ(out->port, 0);
    EXPECT_EQ(out->trust, "");
    EXPECT_EQ(out->user, "ann");
    EXPECT_TRUE(out->remember);
  }
}

TEST(NormalizeFileBrowserConfig, LoginFromTheLinkAndMissingUser) {
  Config in;
  in.source = "https://ann:p%40ss@nas/fb/";
  auto taken = NormalizeFileBrowserConfig(in);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->source, "https://nas/fb/");
  EXPECT_EQ(taken->user, "ann");
  EXPECT_EQ(taken->password, "p@ss");

  in.user = "bob";
  in.password = "entered";
  auto entered = NormalizeFileBrowserConfig(in);
  ASSERT_TRUE(entered);
  EXPECT_EQ(entered->source, "https://nas/fb/");
  EXPECT_EQ(entered->user, "bob");
  EXPECT_EQ(entered->password, "entered");

  in.source = "https://nas/fb/";
  in.user = "";
  auto missing = NormalizeFileBrowserConfig(in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Enter your File Browser username");
}

TEST(FileBrowserEndpoint, EscapesPathsAndEncodesTheQueryInKeyOrder) {
  EXPECT_EQ(filebrowser::Endpoint("http://nas/fb/", "resources", "Movies/../My Movies/"),
            "http://nas/fb/api/resources/My%20Movies");
  EXPECT_EQ(filebrowser::Endpoint("http://nas/", "login", ""), "http://nas/api/login");
  EXPECT_EQ(filebrowser::Endpoint("http://nas/", "raw", "/a#b?.mp4", {{"inline", "true"}}),
            "http://nas/api/raw/a%23b%3F.mp4?inline=true");
  // The destination is escaped as a value and then once more by the query.
  EXPECT_EQ(filebrowser::Endpoint("http://nas/", "resources", "/a.mp4",
                                  {{"rename", "false"},
                                   {"destination", filebrowser::QueryEscape("/new name+.mp4")},
                                   {"action", "rename"},
                                   {"override", "false"}}),
            "http://nas/api/resources/a.mp4?action=rename&destination=%252Fnew%2Bname%252B.mp4&override=false&"
            "rename=false");
}

TEST(FileBrowserGuard, AcceptsOnlyTheServersApi) {
  const std::string base = "http://nas:8080/fb/";
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"http://nas:8080/fb/api/resources/x", true},
      {"http://NAS:8080/fb/api/raw/a.mp4?inline=true", true},
      {"http://nas:8080/fb/api/../api/renew", true},
      {"http://nas:8080/fb/api/../files/x", false},
      {"http://nas:8080/fb/apix/resources", false},
      {"http://nas:8080/other/api/resources", false},
      {"http://nas/fb/api/resources", false},
      {"https://nas:8080/fb/api/resources", false},
      {"http://evil:8080/fb/api/resources", false},
      {"http://ann:pw@nas:8080/fb/api/resources", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filebrowser::Accepts(base, c.url), c.accepted) << c.url;
  }
  EXPECT_TRUE(filebrowser::Accepts("https://nas/", "https://nas:443/api/resources"));
}

std::string Base64Url(std::string_view text) {
  std::string out = crypto::Base64(text, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

TEST(FileBrowserToken, ClaimsAndRefusals) {
  const std::int64_t now = 1'700'000'000;
  const std::string payload =
      R"({"user":{"id":42,"perm":{"download":true,"rename":false},"username":"ann"},"exp":1700000600})";
  auto claims = filebrowser::ParseToken("h." + Base64Url(payload) + ".sig", now);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->user_id, 42u);
  EXPECT_EQ(claims->expires, 1'700'000'600);
  EXPECT_TRUE(claims->download);
  EXPECT_FALSE(claims->rename);

  const std::string no_session = "This URL did not return a File Browser login session; check the server URL";
  const std::string invalid = "File Browser returned an invalid or expired session";
  const struct {
    std::string token;
    const std::string& message;
  } refusals[] = {
      {"<html>login</html>", no_session},
      {"a.b", no_session},
      {"a.b.c.d", no_session},
      {"h.!!!.sig", invalid},
      {"h." + Base64Url("[1,2]") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":"soon"})") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":1700000000,"user":{"id":1}})") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":1800000000,"user":[]})") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":1800000000,"user":{"id":-1}})") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":1800000000,"user":{"perm":{"download":1}}})") + ".sig", invalid},
      {"h." + Base64Url(R"({"exp":1800000000,"x":)" + std::string(40, '[') + std::string(40, ']') + "}") + ".sig",
       invalid},
  };
  for (const auto& r : refusals) {
    auto refused = filebrowser::ParseToken(r.token, now);
    ASSERT_FALSE(refused) << r.token;
    EXPECT_EQ(refused.error().Text(), r.message) << r.token;
    EXPECT_TRUE(refused.error().As<SourceError>());
  }
}

TEST(FileBrowserListing, ParsesItemsAndTimes) {
  auto listing = filebrowser::ParseFolder(R"({"path":"/m","name":"m","isDir":true,"size":4096,
      "modified":"2024-03-01T10:00:00.5+01:00","items":[
      {"name":"a.mp4","size":12,"isDir":false,"type":"video","modified":"0001-01-01T00:00:00Z"},
      {"name":"clip","size":7,"type":"video","extra":{"deep":[1,{"x":null}]}},
      {"name":"b","isDir":true,"modified":"2024-03-01T09:00:00Z","items":null},
      {"name":"c","isDir":true,"type":"video","items":[{"name":"never read","size":"big"}]},
      {"name":""},{"name":".."},{"name":"x/y"},{"name":"neg","size":-1},{}]})",
                                            "/m");
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_TRUE(listing->is_dir);
  EXPECT_EQ(listing->modified, 1'709'283'600'500'000'000);  // 09:00:00.5 UTC
  const std::vector<Entry> expected = {
      {"a.mp4", "/m/a.mp4", 12, 0, false, true},
      {"clip", "/m/clip", 7, 0, false, true},  // the server's class makes it a video
      {"b", "/m/b", 0, 1'709'283'600'000'000'000, true, false},
      {"c", "/m/c", 0, 0, true, false},  // folders are never videos
  };
  EXPECT_EQ(listing->entries, expected);

  const std::string not_listing = "The server did not return a File Browser folder listing; check its base URL";
  for (const char* text : {"<html></html>", R"({"isDir":"yes"})", R"({"items":{}})", R"({"items":"x"})",
                           R"({"modified":"yesterday"})", R"({"items":[{"size":"big"}]})",
                           R"({"items":[{"size":1.5}]})", R"({"items":[7]})", R"({"name":["a"]})",
                           R"({"items":[{"items":{}}]})", R"({"isDir":true,"items":[])", "[]", "null",
                           R"({"isDir":true} {})"}) {
    auto refused = filebrowser::ParseFolder(text, "/");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().Text(), not_listing);
  }
}

TEST(FileBrowserListing, NestingBeyondTheLimitIsRefusedWhereverItIs) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The document itself is the first level; an unread key's value the second.
  const int deepest = JsonPicker::kMaxDepth - 1;
  auto fits = filebrowser::ParseFolder(R"({"isDir":true,"x":)" + nested(deepest) + "}", "/");
  EXPECT_TRUE(fits);
  for (const std::string& text :
       {R"({"isDir":true,"x":)" + nested(deepest + 1) + "}",
        R"({"isDir":true,"items":[{"name":"a","x":)" + nested(deepest - 1) + "}]}",
        R"({"isDir":true,"items":[],"x":)" + nested(1 << 20) + "}"}) {
    EXPECT_FALSE(filebrowser::ParseFolder(text, "/")) << text.substr(0, 80);
  }
}

TEST(FileBrowserListing, KeepsOneItemBeyondTheLimit) {
  std::string text = R"({"isDir":true,"items":[)";
  for (std::size_t i = 0; i < kMaxListEntries + 5; ++i) {
    text += (i ? ",{\"name\":\"f" : "{\"name\":\"f") + std::to_string(i) + "\"}";
  }
  text += "]}";
  auto listing = filebrowser::ParseFolder(text, "/");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), kMaxListEntries + 1);
  EXPECT_EQ(listing->entries.back().path, "/f" + std::to_string(kMaxListEntries));
}

TEST(FileBrowserStatus, Sentences) {
  EXPECT_TRUE(filebrowser::CheckStatus(200));
  EXPECT_TRUE(filebrowser::CheckStatus(201));
  EXPECT_TRUE(filebrowser::CheckStatus(204));
  const struct {
    int status;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {202, "Your File Browser account does not have permission for this action", ErrorKind::kPermissionDenied},
      {403, "Your File Browser account does not have permission for this action", ErrorKind::kPermissionDenied},
      {401, "File Browser session expired; reconnect to sign in again", ErrorKind::kOther},
      {404, "file does not exist", ErrorKind::kNotExist},
      {409, "Destination already exists", ErrorKind::kExists},
      {500, "File Browser request failed (HTTP 500)", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    auto status = filebrowser::CheckStatus(c.status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.text);
    EXPECT_EQ(status.error().Kind(), c.kind);
  }
}

}  // namespace
}  // namespace tovali::remote
