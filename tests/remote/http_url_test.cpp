// Settings normalisation, origins and URL parts of HTTP video URLs.
#include <gtest/gtest.h>

#include "remote/http/http_url.h"

namespace tovali::remote {
namespace {

TEST(IsHttp, TellsUrlsFromPathsAndMagnets) {
  EXPECT_TRUE(IsHttp("http://host/a.mp4"));
  EXPECT_TRUE(IsHttp("  HTTPS://host/a.mp4"));
  EXPECT_FALSE(IsHttp("/home/me/http://x"));
  EXPECT_FALSE(IsHttp("magnet:?xt=urn:btih:abc"));
  EXPECT_FALSE(IsHttp("ftp://host/a.mp4"));
}

struct NormalizeCase {
  const char* name;
  Config in;
  const char* source;  // expected Source, or the refusal text when `refused`
  const char* host;
  const char* protocol;
  const char* user;
  const char* password;
  bool refused = false;
};

Config with(const char* source, const char* user = "", const char* password = "") {
  Config c;
  c.source = source;
  c.user = user;
  c.password = password;
  c.label = "kept";
  c.trust = "SHA256:dropped";
  c.port = 99;
  c.path = "/x";
  c.remember = true;
  return c;
}

TEST(NormalizeHttpConfig, Cases) {
  const char* incomplete = "Enter a complete http:// or https:// video URL";
  const NormalizeCase cases[] = {
      {"lower-cases scheme and host", with(" HTTP://Example.COM:8080/Dir/Movie.MP4?Q=1#frag "),
       "http://example.com:8080/Dir/Movie.MP4?Q=1", "example.com:8080", "http", "", ""},
      {"empty path becomes slash", with("https://host"), "https://host/", "host", "https", "", ""},
      {"login taken from the URL", with("http://ann:p%40ss@host/v.mp4"), "http://host/v.mp4", "host", "http",
       "ann", "p@ss"},
      {"user without password", with("http://ann@host/v.mp4"), "http://host/v.mp4", "host", "http", "ann", ""},
      {"entered login wins", with("http://ann:x@host/v.mp4", "bob", "pw"), "http://host/v.mp4", "host", "http",
       "bob", "pw"},
      {"IPv6 host", with("http://[::1]:81/v.mp4"), "http://[::1]:81/v.mp4", "[::1]:81", "http", "", ""},
      {"colon in user", with("http://host/v.mp4", "a:b"), "An HTTP Basic username cannot contain a colon",
       "", "", "", "", true},
      {"other scheme", with("ftp://host/v.mp4"), incomplete, "", "", "", "", true},
      {"opaque", with("http:host/v.mp4"), incomplete, "", "", "", "", true},
      {"no host", with("http:///v.mp4"), incomplete, "", "", "", "", true},
      {"not a URL", with("movie.mp4"), incomplete, "", "", "", "", true},
      {"empty", with(""), incomplete, "", "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeHttpConfig(c.in);
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.source);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->source, c.source);
    EXPECT_EQ(out->host, c.host);
    EXPECT_EQ(out->protocol, c.protocol);
    EXPECT_EQ(out->user, c.user);
    EXPECT_EQ(out->password, c.password);
    EXPECT_EQ(out->port, 0);
    EXPECT_EQ(out->path, "/");
    EXPECT_EQ(out->trust, "");
    EXPECT_EQ(out->label, "kept");
    EXPECT_TRUE(out->remember);
  }
}

TEST(HttpOrigin, DefaultsPortsAndComparesCaseInsensitively) {
  const std::string nul(1, '\0');
  EXPECT_EQ(HttpOrigin("http://Host/a"), "http" + nul + "host" + nul + "80");
  EXPECT_EQ(HttpOrigin("HTTPS://host/a"), "https" + nul + "host" + nul + "443");
  EXPECT_EQ(HttpOrigin("http://host:8080/a"), "http" + nul + "host" + nul + "8080");
  EXPECT_EQ(HttpOrigin("http://host:80/a"), HttpOrigin("http://HOST/b?c"));
  EXPECT_NE(HttpOrigin("http://host/a"), HttpOrigin("https://host/a"));
  EXPECT_NE(HttpOrigin("http://host/a"), HttpOrigin("http://host:81/a"));
  EXPECT_EQ(HttpOrigin("ftp://host/a"), "");
}

TEST(ParseUrl, DecodesThePathAndSeesUserInformation) {
  auto parts = ParseUrl("http://u:p@host:81/my%20clip.mp4?x=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->path, "/my clip.mp4");
  EXPECT_EQ(parts->port, "81");
  EXPECT_TRUE(parts->has_user_info);
  EXPECT_FALSE(ParseUrl("http://host/")->has_user_info);
}

}  // namespace
}  // namespace tovali::remote
