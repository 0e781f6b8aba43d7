// The WebDAV source against a real Apache with mod_dav on loopback, behind
// Basic and Digest logins: browsing, range reads, whole downloads, renames
// that never replace, and refused logins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures/apache_dav.h"
#include "remote/connect.h"
#include "remote/errors.h"
#include "remote/fs.h"
#include "remote/webdav/webdav.h"

namespace tovali::remote {
namespace {

using testing::ApacheDav;

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadAll(RangeReader& reader) {
  std::string out;
  char buffer[7000];
  for (int i = 0; i < 10000; ++i) {
    auto n = reader.Read(buffer);
    if (!n) {
      EXPECT_TRUE(n.error().IsEof()) << n.error().Text();
      break;
    }
    out.append(buffer, *n);
  }
  return out;
}

class WebDavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ApacheDav>();
    WriteFile(server_->share() + "/Films/A Film.mkv", film_);
    WriteFile(server_->share() + "/Films/50% #1 é.mp4", Pattern(4321, 2));
    WriteFile(server_->share() + "/Films/notes.txt", "notes\n");
    std::filesystem::create_directories(server_->share() + "/Films/Kids");
    WriteFile(server_->share() + "/top.mp4", Pattern(10, 3));
    server_->hand_over();
  }

  Config Settings(const std::string& login, const std::string& password = ApacheDav::kPassword) const {
    Config config;
    config.protocol = "webdav";
    config.source = server_->url("/" + login + "/");
    config.user = ApacheDav::kUser;
    config.password = password;
    config.path = "/Films";
    return config;
  }

  std::shared_ptr<WebDavFs> Open(const std::string& login) {
    auto opened = OpenWebDav(ctx_, Settings(login));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().Text()) << server_->error_log();
    return opened ? *opened : nullptr;
  }

  ContextPtr ctx_ = Context::Background();
  const std::string film_ = Pattern(300'000, 1);
  std::unique_ptr<ApacheDav> server_;
};

TEST_F(WebDavTest, BrowsesAndReadsBehindBasicAndDigestLogins) {
  for (const std::string login : {"basic", "digest"}) {
    SCOPED_TRACE(login);
    auto source = Open(login);
    ASSERT_TRUE(source);

    auto root = source->List(ctx_, "/");
    ASSERT_TRUE(root) << root.error().Text();
    ASSERT_EQ(root->size(), 2u);
    EXPECT_EQ((*root)[0], (Entry{"Films", "/Films", 0, (*root)[0].modified, true, false}));
    EXPECT_EQ((*root)[1].path, "/top.mp4");
    EXPECT_EQ((*root)[1].size, 10);
    EXPECT_GT((*root)[1].modified, 0);

    auto films = source->List(ctx_, "/Films");
    ASSERT_TRUE(films) << films.error().Text();
    ASSERT_EQ(films->size(), 4u);
    EXPECT_EQ((*films)[0].name, "Kids");
    EXPECT_TRUE((*films)[0].dir);
    EXPECT_EQ((*films)[1].name, "50% #1 é.mp4");
    EXPECT_EQ((*films)[1].size, 4321);
    EXPECT_EQ((*films)[2].name, "A Film.mkv");
    EXPECT_EQ((*films)[2].path, "/Films/A Film.mkv");
    EXPECT_EQ((*films)[2].size, static_cast<std::int64_t>(film_.size()));
    EXPECT_TRUE((*films)[2].video);
    EXPECT_EQ((*films)[3].name, "notes.txt");
    EXPECT_FALSE((*films)[3].video);
    auto kids = source->List(ctx_, "/Films/Kids");
    ASSERT_TRUE(kids);
    EXPECT_TRUE(kids->empty());

    // Positional reads: the start, the middle, and one that runs past the end.
    char buffer[1000];
    for (std::int64_t offset : {0L, 123'457L}) {
      ReadResult read = source->ReadAt(ctx_, "/Films/A Film.mkv", buffer, offset);
      ASSERT_TRUE(read.status) << read.status.error().Text();
      ASSERT_EQ(read.count, sizeof buffer);
      EXPECT_EQ(std::string(buffer, read.count), film_.substr(offset, sizeof buffer));
    }
    ReadResult tail = source->ReadAt(ctx_, "/Films/A Film.mkv", buffer, 299'600);
    EXPECT_TRUE(tail.Eof());
    ASSERT_EQ(tail.count, 400u);
    EXPECT_EQ(std::string(buffer, 400), film_.substr(299'600));

    // Bounded ranges and a whole download.
    auto range = source->OpenRangeTo(ctx_, "/Films/A Film.mkv", 1000, 70'000);
    ASSERT_TRUE(range) << range.error().Text();
    EXPECT_EQ(ReadAll(**range), film_.substr(1000, 69'000));
    auto whole = source->OpenRange(ctx_, "/Films/A Film.mkv", 0);
    ASSERT_TRUE(whole);
    EXPECT_EQ(ReadAll(**whole), film_);
    auto odd = source->OpenRange(ctx_, "/Films/50% #1 é.mp4", 4000);
    ASSERT_TRUE(odd) << odd.error().Text();
    EXPECT_EQ(ReadAll(**odd), Pattern(4321, 2).substr(4000));

    auto missing = source->ReadAt(ctx_, "/Films/none.mkv", buffer, 0);
    EXPECT_FALSE(missing.status);
    auto no_folder = source->List(ctx_, "/Nope");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().IsNotExist());
    source->Close();
  }
  // Each login went out in its own scheme, the password never in the clear
  // to the Digest location.
  const std::string log = server_->access_log();
  EXPECT_NE(log.find("PROPFIND /basic/Films/ 207 auth=\"Basic "), std::string::npos) << log;
  EXPECT_NE(log.find("PROPFIND /digest/Films/ 207 auth=\"Digest username=\\\"viewer\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("GET /digest/Films/A Film.mkv 206 auth=\"Digest "), std::string::npos) << log;
  EXPECT_EQ(log.find("/digest/Films/ 207 auth=\"Basic"), std::string::npos) << log;
  // Basic, once asked for, goes with every later request; Digest needs a
  // challenge each time.
  auto challenges = [&](const std::string& location) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" /" + location + "/") != std::string::npos && line.find(" 401 ") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_EQ(challenges("basic"), 1) << log;
  EXPECT_GT(challenges("digest"), 5) << log;
}

TEST_F(WebDavTest, HttpsTrustsOnlyKnownCertificates) {
  Config settings = Settings("digest");
  settings.source = server_->tls_url("/digest/");
  http::ClientOptions trusted;
  trusted.ca_file = server_->ca_file();
  auto opened = OpenWebDav(ctx_, settings, trusted);
  ASSERT_TRUE(opened) << opened.error().Text() << server_->error_log();
  EXPECT_EQ((*opened)->Config().source, server_->tls_url("/digest/"));
  auto range = (*opened)->OpenRangeTo(ctx_, "/Films/A Film.mkv", 5, 50'005);
  ASSERT_TRUE(range) << range.error().Text();
  EXPECT_EQ(ReadAll(**range), film_.substr(5, 50'000));
  (*opened)->Close();

  // The system's trust store does not know the test CA.
  auto untrusted = OpenWebDav(ctx_, settings);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Text(),
            "Could not reach the WebDAV server; check the address, the connection and the HTTPS certificate");
  // Nor is a plain address on the TLS port taken for a WebDAV folder.
  settings.source = "http" + server_->tls_url("/digest/").substr(5);
  EXPECT_FALSE(OpenWebDav(ctx_, settings, trusted));
}

TEST_F(WebDavTest, WrongLoginsAreRefusedWithOneSentence) {
  for (const std::string login : {"basic", "digest"}) {
    SCOPED_TRACE(login);
    for (const char* password : {"wrong", ""}) {
      auto opened = OpenWebDav(ctx_, Settings(login, password));
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Text(), "WebDAV login failed; check the user name and password");
      EXPECT_FALSE(opened.error().IsNotExist());
    }
  }
  // Through the table of source kinds, as the app connects.
  auto connected = Connect(ctx_, "", Settings("digest", "wrong"));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "WebDAV login failed; check the user name and password");
  auto good = Connect(ctx_, "", Settings("digest"));
  ASSERT_TRUE(good) << good.error().Text();
  (*good)->Close();
}

TEST_F(WebDavTest, RenamesMoveAndNeverReplace) {
  auto source = Open("digest");
  ASSERT_TRUE(source);
  const std::string share = server_->share();
  // A read first, so that the source keeps the file's download.
  char byte = 0;
  ASSERT_TRUE(source->ReadAt(ctx_, "/Films/A Film.mkv", {&byte, 1}, 0).status);

  ASSERT_TRUE(source->Rename(ctx_, "/Films/A Film.mkv", "/Films/Kids/Renamed #2.mkv"));
  EXPECT_FALSE(std::filesystem::exists(share + "/Films/A Film.mkv"));
  EXPECT_TRUE(std::filesystem::exists(share + "/Films/Kids/Renamed #2.mkv"));
  auto kids = source->List(ctx_, "/Films/Kids");
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].name, "Renamed #2.mkv");
  auto moved = source->OpenRange(ctx_, "/Films/Kids/Renamed #2.mkv", 0);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(ReadAll(**moved), film_);
  EXPECT_FALSE(source->ReadAt(ctx_, "/Films/A Film.mkv", {&byte, 1}, 0).status);

  // A folder moves too.
  ASSERT_TRUE(source->Rename(ctx_, "/Films/Kids", "/Kids"));
  EXPECT_TRUE(std::filesystem::exists(share + "/Kids/Renamed #2.mkv"));

  // An existing target stays as it was, and so does the file asked to move.
  auto refused = source->Rename(ctx_, "/top.mp4", "/Films/notes.txt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kExists));
  EXPECT_EQ(refused.error().Text(), "Destination already exists");
  EXPECT_EQ(std::filesystem::file_size(share + "/top.mp4"), 10u);
  EXPECT_EQ(std::filesystem::file_size(share + "/Films/notes.txt"), 6u);

  auto nowhere = source->Rename(ctx_, "/top.mp4", "/No Such Folder/top.mp4");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().As<SourceError>()) << nowhere.error().Text();
  auto same = source->Rename(ctx_, "/top.mp4", "/top.mp4");
  EXPECT_FALSE(same);
  EXPECT_TRUE(std::filesystem::exists(share + "/top.mp4"));
}

}  // namespace
}  // namespace tovali::remote
