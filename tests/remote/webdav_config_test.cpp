// The settings of a WebDAV source: what each pasted address becomes.
#include <gtest/gtest.h>

#include "remote/webdav/webdav.h"

namespace tovali::remote {
namespace {

TEST(WebDavConfig, PastedLinksAreCutBackToTheWebDavRoot) {
  const struct {
    const char* link;
    const char* path;  // the start folder typed with it
    const char* root;
    const char* folder;
    const char* label;
  } cases[] = {
      {"https://cloud.example/index.php/apps/files/?dir=/Films", "", "https://cloud.example/remote.php/webdav/",
       "/Films", "cloud.example/remote.php/webdav"},
      {"https://cloud.example/apps/files/?dir=%2FFilms%2FKids&fileid=12", "",
       "https://cloud.example/remote.php/webdav/", "/Films/Kids", "cloud.example/remote.php/webdav"},
      {"https://cloud.example/nextcloud/index.php/apps/files/files/42?dir=/Films", "/",
       "https://cloud.example/nextcloud/remote.php/webdav/", "/Films", "cloud.example/nextcloud/remote.php/webdav"},
      {"https://cloud.example/apps/files", "", "https://cloud.example/remote.php/webdav/", "/",
       "cloud.example/remote.php/webdav"},
      {"https://cloud.example/remote.php/webdav/Films/Old%20Ones", "", "https://cloud.example/remote.php/webdav/",
       "/Films/Old Ones", "cloud.example/remote.php/webdav"},
      {"https://cloud.example/remote.php/dav/files/anna/Films/", "", "https://cloud.example/remote.php/dav/files/anna/",
       "/Films", "cloud.example/remote.php/dav/files/anna"},
      {"https://cloud.example/remote.php/dav/files/anna", "", "https://cloud.example/remote.php/dav/files/anna/", "/",
       "cloud.example/remote.php/dav/files/anna"},
      {"https://cloud.example/index.php/apps/files/?dir=/Films", "/Series", "https://cloud.example/remote.php/webdav/",
       "/Series", "cloud.example/remote.php/webdav"},
      {"  HTTPS://NAS.Local:5006/video%20share/#top ", "", "https://nas.local:5006/video%20share/", "/",
       "nas.local:5006/video share"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/", "/", "127.0.0.1:8080"},
      {"http://127.0.0.1/dav/../share", "", "http://127.0.0.1/share/", "/", "127.0.0.1/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Config config;
    config.protocol = "webdav";
    config.source = c.link;
    config.path = c.path;
    config.user = "anna";
    auto normalized = NormalizeWebDavConfig(config);
    ASSERT_TRUE(normalized) << normalized.error().Text();
    EXPECT_EQ(normalized->source, c.root);
    EXPECT_EQ(normalized->path, c.folder);
    EXPECT_EQ(normalized->label, c.label);
    EXPECT_EQ(normalized->protocol, "webdav");
    EXPECT_EQ(normalized->port, 0);
    // Once normalised, the settings stay as they are.
    auto again = NormalizeWebDavConfig(*normalized);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *normalized);
  }
}

TEST(WebDavConfig, LoginInTheAddressIsTakenOutOfIt) {
  Config config;
  config.source = "https://anna:s%40cret@cloud.example/remote.php/webdav/";
  auto normalized = NormalizeWebDavConfig(config);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->source, "https://cloud.example/remote.php/webdav/");
  EXPECT_EQ(normalized->user, "anna");
  EXPECT_EQ(normalized->password, "s@cret");
  EXPECT_EQ(normalized->host, "cloud.example");

  // A login typed in the fields wins over one in the address.
  config.user = "bob";
  config.password = "typed";
  normalized = NormalizeWebDavConfig(config);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->user, "bob");
  EXPECT_EQ(normalized->password, "typed");
}

TEST(WebDavConfig, AnythingButAnHttpAddressIsRefused) {
  for (const char* text : {"", "cloud.example/remote.php/webdav", "ftp://cloud.example/", "http:cloud", "http:///x",
                           "file:///etc/passwd"}) {
    SCOPED_TRACE(text);
    Config config;
    config.source = text;
    auto normalized = NormalizeWebDavConfig(config);
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error().Text(),
              "Enter the WebDAV address, for example https://cloud.example.com/remote.php/webdav/");
  }
}

}  // namespace
}  // namespace tovali::remote
