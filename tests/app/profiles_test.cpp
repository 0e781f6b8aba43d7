#include "app/profiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "base/files.h"
#include "temp_dir.h"

namespace tovali::app {
namespace {

using remote::Config;

Config Sftp(const std::string& host, const std::string& user = "u", int port = 0) {
  Config c;
  c.protocol = "sftp";
  c.host = host;
  c.user = user;
  c.port = port;
  c.path = "/";
  return c;
}

// A keyring that is not there.
class NoKeyring final : public CredentialStore {
 public:
  Result<std::optional<std::string>> Lookup(const ContextPtr&, const std::string&) override {
    return Fail("no keyring");
  }
  Status Save(const ContextPtr&, const std::string&, const std::string&, const std::string&) override {
    return Fail("no keyring");
  }
  Status Remove(const ContextPtr&, const std::string&) override { return Fail("no keyring"); }
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<MemoryCredentials> keyring = std::make_shared<MemoryCredentials>();
  ProfileStore store{dir.path(), keyring};
  std::string File() { return *files::ReadFile(store.Path()); }
  void Write(const std::string& text) {
    ASSERT_TRUE(files::WriteAtomic(store.Path(), text, 0600, ".t-"));
  }
};

TEST(Profiles, NormalizedAndKeys) {
  Config messy = Sftp("  Media.local ", "u");
  messy.protocol = " SFTP ";
  messy.trust = "SHA256:abc";
  messy.password = "secret";
  Config n = Normalized(messy);
  EXPECT_EQ(n.protocol, "sftp");
  EXPECT_EQ(n.host, "Media.local");
  EXPECT_EQ(n.port, 22);
  EXPECT_EQ(n.trust, "");
  EXPECT_EQ(n.password, "");  // not remembered
  EXPECT_EQ(ProfileKey(messy), "sftp:media.local:22:u");
  EXPECT_EQ(ProfileKey(Sftp("media.local", "u", 22)), ProfileKey(Sftp("Media.local", "u", 0)));
  EXPECT_NE(ProfileKey(Sftp("h", "a")), ProfileKey(Sftp("h", "b")));

  Config ftp = Sftp("h");
  ftp.protocol = "ftp";
  EXPECT_EQ(Normalized(ftp).port, 21);
  Config http;
  http.protocol = "https";
  http.source = "https://h/v.mp4";
  http.user = "me";
  EXPECT_EQ(ProfileKey(http), std::string("https:https://h/v.mp4\0me", 24));
  Config torrent;
  torrent.protocol = "torrent";
  torrent.source = "magnet:?xt=1";
  EXPECT_EQ(ProfileKey(torrent), "torrent:magnet:?xt=1");
  torrent.host = "abc";
  EXPECT_EQ(ProfileKey(torrent), "abc");
}

TEST(Profiles, MissingFileIsEmpty) {
  Fixture f;
  auto read = f.store.ReadProfiles();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 2);
  EXPECT_TRUE(read->hosts.empty());
  EXPECT_FALSE(read->preload);
}

TEST(Profiles, SaveKeepsFiftyMostRecentWithoutDuplicates) {
  Fixture f;
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(f.store.Save(Sftp("host" + std::to_string(i))));
  auto read = f.store.ReadProfiles();
  ASSERT_EQ(read->hosts.size(), 50u);
  EXPECT_EQ(read->hosts.front().host, "host50");
  EXPECT_EQ(read->hosts.back().host, "host1");

  auto saved = f.store.Save(Sftp("HOST7", "u", 22));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->hosts.size(), 50u);
  EXPECT_EQ(saved->hosts.front().host, "HOST7");
  int sevens = 0;
  for (const auto& h : saved->hosts) sevens += ProfileKey(h) == "sftp:host7:22:u";
  EXPECT_EQ(sevens, 1);
}

TEST(Profiles, FileFormatModeAndNoTemporary) {
  Fixture f;
  ASSERT_TRUE(f.store.Save(Sftp("h")));
  EXPECT_EQ(f.File(), R"({
  "version": 2,
  "hosts": [
    {
      "protocol": "sftp",
      "host": "h",
      "port": 22,
      "user": "u",
      "path": "/",
      "remember": false
    }
  ]
})");
  ASSERT_TRUE(f.store.SavePreload(false));
  EXPECT_NE(f.File().find("\"preload\": false"), std::string::npos);
  EXPECT_FALSE(f.store.ReadProfiles()->preload.value());
  struct stat info {};
  ASSERT_EQ(::stat(f.store.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  DIR* d = ::opendir(f.dir.path().c_str());
  int files = 0;
  while (dirent* e = ::readdir(d)) files += e->d_name[0] != '.' || std::string(e->d_name) == ".tovali.json";
  ::closedir(d);
  EXPECT_EQ(files, 1);
}

TEST(Profiles, PasswordsLiveOnlyInTheKeyring) {
  Fixture f;
  Config remembered = Sftp("h");
  remembered.remember = true;
  remembered.password = "hunter2";
  Config forgotten;
  forgotten.protocol = "http";
  forgotten.source = "http://x/v.mp4";
  forgotten.user = "me";
  forgotten.password = "letmein";
  ASSERT_TRUE(f.store.Save(remembered));
  auto saved = f.store.Save(forgotten);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->hosts[0].password, "");
  EXPECT_EQ(saved->hosts[1].password, "hunter2");
  EXPECT_EQ(f.File().find("hunter2"), std::string::npos);
  EXPECT_EQ(f.File().find("letmein"), std::string::npos);
  EXPECT_EQ(f.keyring->Items(), (std::map<std::string, std::string>{{"sftp:h:22:u", "hunter2"}}));
  EXPECT_EQ(f.store.ReadProfiles()->hosts[1].password, "hunter2");

  // Saving the source again without remembering forgets the password.
  ASSERT_TRUE(f.store.Save(Sftp("h")));
  EXPECT_TRUE(f.keyring->Items().empty());
}

TEST(Profiles, DroppedSourcesLoseTheirPasswords) {
  Fixture f;
  Config oldest = Sftp("oldest");
  oldest.remember = true;
  oldest.password = "pw";
  ASSERT_TRUE(f.store.Save(oldest));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.store.Save(Sftp("host" + std::to_string(i))));
  EXPECT_TRUE(f.keyring->Items().empty());
}

TEST(Profiles, EarlierOneSourceFormatIsReadAndRewritten) {
  Fixture f;
  f.Write(R"({"protocol":"sftp","host":"h","user":"u","password":"old","remember":true})");
  auto read = f.store.ReadProfiles();
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->hosts.size(), 1u);
  EXPECT_EQ(read->hosts[0].port, 22);
  EXPECT_EQ(read->hosts[0].password, "old");

  Config other = Sftp("other");
  ASSERT_TRUE(f.store.Save(other));
  auto json = json::Json::parse(f.File());
  EXPECT_EQ(json["version"], 2);
  EXPECT_EQ(json["hosts"].size(), 2u);
  EXPECT_EQ(f.File().find("old"), std::string::npos);
  EXPECT_EQ(f.keyring->Items().at("sftp:h:22:u"), "old");
  EXPECT_EQ(f.store.ReadProfiles()->hosts[1].password, "old");

  f.Write(R"({"protocol":"ftp","host":""})");
  EXPECT_TRUE(f.store.ReadProfiles()->hosts.empty());
}

TEST(Profiles, BrokenSettingsAreNeverOverwritten) {
  for (std::string broken : {"{not json", "[]", R"({"version":2,"hosts":"x"})",
                             R"({"version":2,"hosts":[{"port":"22"}]})", R"({"version":"2"})"}) {
    Fixture f;
    f.Write(broken);
    EXPECT_FALSE(f.store.ReadProfiles()) << broken;
    EXPECT_FALSE(f.store.Save(Sftp("h"))) << broken;
    EXPECT_FALSE(f.store.SavePreload(true)) << broken;
    EXPECT_EQ(f.File(), broken);
  }
}

TEST(Profiles, WithoutAKeyringSavingStillWorks) {
  TempDir dir;
  ProfileStore store(dir.path(), std::make_shared<NoKeyring>());
  Config remembered = Sftp("h");
  remembered.remember = true;
  remembered.password = "pw";
  auto saved = store.Save(remembered);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->notice);
  // The list the shell is given shows no password that nothing remembers.
  EXPECT_EQ(saved->hosts.front().password, "");
  EXPECT_EQ(store.ReadProfiles()->hosts.size(), 1u);
  EXPECT_EQ(files::ReadFile(store.Path())->find("pw\""), std::string::npos);
}

// Mutations of a valid settings file: every one is read as settings or
// refused with an error, and a refused file is left as it was.
TEST(Profiles, RandomlyDamagedFilesAreReadOrRefusedNeverThrown) {
  Fixture f;
  const std::string valid =
      R"({"version":2,"hosts":[{"protocol":"sftp","host":"h","port":22,"user":"u","path":"/",)"
      R"("remember":true,"password":"p"},{"source":"http://x/a.mp4","protocol":"http"}],"preload":false})";
  const std::string alphabet = "{}[]\":,0123456789.-eE truefalsn";
  std::mt19937 random(7);
  int read = 0;
  for (int i = 0; i < 500; ++i) {
    std::string text = valid;
    for (int e = 0; e < 1 + static_cast<int>(random() % 6) && !text.empty(); ++e) {
      std::size_t at = random() % text.size();
      if (random() % 2) text[at] = alphabet[random() % alphabet.size()];
      else text.erase(at, 1 + random() % 3);
    }
    f.Write(text);
    Result<Profiles> settings = Fail("not read");
    ASSERT_NO_THROW(settings = f.store.ReadProfiles()) << text;
    if (settings) {
      ++read;
    } else {
      ASSERT_NO_THROW(EXPECT_FALSE(f.store.SavePreload(true))) << text;
      EXPECT_EQ(f.File(), text);
    }
  }
  EXPECT_GT(read, 10);
}

}  // namespace
}  // namespace tovali::app
