// The File Browser source against the server double on loopback, serving a
// real folder: sign-in, sessions, listings, reads, renames and the guard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/filebrowser_server.h"
#include "fixtures/ports.h"
#include "remote/connect.h"
#include "remote/filebrowser/filebrowser.h"
#include "temp_dir.h"

namespace tovali::remote {
namespace {

using testing::FileBrowserAccount;
using testing::FileBrowserServer;

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::int64_t ModifiedNanos(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

class FileBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    WriteFile(root_ + "/Movies/A.mp4", Pattern(300'000, 1));
    WriteFile(root_ + "/Movies/b.MKV", Pattern(5000, 2));
    WriteFile(root_ + "/Movies/clip.ogv", Pattern(700, 3));
    WriteFile(root_ + "/Movies/notes.txt", "notes\n");
    std::filesystem::create_directories(root_ + "/Movies/sub");
    server_ = std::make_unique<FileBrowserServer>(root_, "/fb/");
    ASSERT_TRUE(server_->Start());
    server_->SetAccount(account_);
  }

  Config Settings(const std::string& link = "") const {
    Config config;
    config.protocol = "filebrowser";
    config.source = link.empty() ? server_->Url() : link;
    config.user = "ann";
    config.password = "secret";
    return config;
  }

  std::shared_ptr<FileBrowserFs> Open() {
    auto source = OpenFileBrowser(ctx_, Settings());
    EXPECT_TRUE(source) << source.error().Text();
    return source ? *source : nullptr;
  }

  std::string Error(const Status& status) const { return status ? "" : status.error().Text(); }

  TempDir dir_;
  std::string root_;
  FileBrowserAccount account_{"ann", "secret", 7, true, true};
  std::unique_ptr<FileBrowserServer> server_;
  ContextPtr ctx_ = Context::Background();
};

TEST_F(FileBrowserTest, PastedFolderLinkConnectsThroughTheSourceTableAndLists) {
  auto connected = Connect(ctx_, "", Settings(server_->Url() + "files/Movies/"));
  ASSERT_TRUE(connected) << connected.error().Text();
  auto* source = dynamic_cast<FileBrowserFs*>(connected->get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Config().path, "/Movies");
  EXPECT_EQ(source->Config().source, server_->Url());
  EXPECT_FALSE(source->ReadOnly());
  EXPECT_TRUE(source->Id().starts_with("filebrowser:"));
  EXPECT_EQ(source->Id().size(), 12u + 64u);

  auto listed = source->List(ctx_, source->Config().path);
  ASSERT_TRUE(listed) << listed.error().Text();
  struct Expected {
    const char* name;
    bool dir;
    bool video;  // clip.ogv is a video by the server's file class only
  } expected[] = {{"sub", true, false},
                  {"A.mp4", false, true},
                  {"b.MKV", false, true},
                  {"clip.ogv", false, true},
                  {"notes.txt", false, false}};
  ASSERT_EQ(listed->size(), std::size(expected));
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const Entry& entry = (*listed)[i];
    SCOPED_TRACE(expected[i].name);
    const std::string local = root_ + "/Movies/" + expected[i].name;
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.path, std::string("/Movies/") + expected[i].name);
    EXPECT_EQ(entry.dir, expected[i].dir);
    EXPECT_EQ(entry.video, expected[i].video);
    EXPECT_EQ(entry.modified, ModifiedNanos(local));
    if (!entry.dir) {
      EXPECT_EQ(entry.size, static_cast<std::int64_t>(std::filesystem::file_size(local)));
    }
  }
  (*connected)->Close();
  auto closed = source->List(ctx_, "/Movies");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().IsCanceled());
}

TEST_F(FileBrowserTest, IdentityFollowsTheAccount) {
  auto first = Open();
  auto again = Open();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->Id(), again->Id());
  account_.id = 8;  // the account was deleted and made again under the same name
  server_->SetAccount(account_);
  auto recreated = Open();
  ASSERT_TRUE(recreated);
  EXPECT_NE(recreated->Id(), first->Id());
}

TEST_F(FileBrowserTest, LoginFailuresExplainThemselves) {
  const std::string url = server_->Url();
  const struct {
    const char* name;
    std::function<void(Config&)> arrange;
    std::string message;
  } cases[] = {
      {"wrong password", [](Config& c) { c.password = "wrong"; },
       "File Browser login failed. Check your username and password; browser SSO and CAPTCHA logins are not "
       "supported"},
      {"not the installation's folder", [&](Config& c) { c.source = url + "elsewhere/"; },
       "File Browser login failed (HTTP 404); check the server's base URL"},
      {"nothing listens", [](Config& c) { c.source = "http://127.0.0.1:" + std::to_string(testing::free_port()); },
       "Could not contact File Browser; check the server URL and connection"},
      {"a web page instead of a token", [&](Config&) { server_->SetLoginBody("<html>sign in</html>"); },
       "This URL did not return a File Browser login session; check the server URL"},
      {"a token that has expired", [&](Config&) {
         server_->SetLoginBody("");
         server_->SetTokenLifetime(std::chrono::seconds(-60));
       },
       "File Browser returned an invalid or expired session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config settings = Settings();
    c.arrange(settings);
    auto opened = OpenFileBrowser(ctx_, settings);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.message);
  }
}

TEST_F(FileBrowserTest, ParallelRequestsShareOneRenewal) {
  auto source = Open();
  ASSERT_TRUE(source);
  server_->SetRenewHint(true);  // the server asks for a renewal with this answer
  ASSERT_TRUE(source->List(ctx_, "/Movies"));
  server_->SetRenewHint(false);
  EXPECT_EQ(server_->Count("renew"), 0);

  constexpr int kRequests = 8;
  std::vector<Status> results(kRequests);
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&, i] {
        auto listed = source->List(ctx_, "/Movies");
        results[i] = listed ? Status{} : Fail(listed.error());
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(Error(result), "");
  EXPECT_EQ(server_->Count("renew"), 1);
  EXPECT_EQ(server_->Count("login"), 1);
}

TEST_F(FileBrowserTest, RefusedSessionGetsOneFreshLoginAndTheRequestIsRepeated) {
  auto source = Open();
  ASSERT_TRUE(source);
  server_->RevokeSessions();
  auto listed = source->List(ctx_, "/Movies");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(server_->Count("renew"), 1);  // refused too: the session is gone
  EXPECT_EQ(server_->Count("login"), 2);

  // A login that now fails is reported, and not repeated at once.
  account_.password = "changed";
  server_->SetAccount(account_);
  server_->RevokeSessions();
  const std::string refused =
      "File Browser login failed. Check your username and password; browser SSO and CAPTCHA logins are not "
      "supported";
  auto failed = source->List(ctx_, "/Movies");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), refused);
  const int logins = server_->Count("login");
  auto again = source->List(ctx_, "/Movies");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), refused);
  EXPECT_EQ(server_->Count("login"), logins);
}

TEST_F(FileBrowserTest, ASessionOfAnotherAccountIsRefused) {
  auto source = Open();
  ASSERT_TRUE(source);
  account_.id = 99;
  server_->SetAccount(account_);
  server_->RevokeSessions();
  auto listed = source->List(ctx_, "/Movies");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "Your File Browser account changed; reconnect to refresh the cache");
}

TEST_F(FileBrowserTest, RangedReadsThroughTheDownload) {
  auto source = Open();
  ASSERT_TRUE(source);
  auto listed = source->List(ctx_, "/Movies");
  ASSERT_TRUE(listed);
  const Entry& movie = (*listed)[1];
  ASSERT_EQ(movie.name, "A.mp4");
  const std::string bytes = Pattern(300'000, 1);

  auto bound = std::dynamic_pointer_cast<BoundedRangeFs>(source->ForEntry(movie));
  ASSERT_TRUE(bound);
  auto range = bound->OpenRangeTo(ctx_, movie.path, 1000, 200'000);
  ASSERT_TRUE(range) << range.error().Text();
  std::string got(199'000, '\0');
  ReadResult read = ReadFull(**range, got);
  EXPECT_EQ(read.count, got.size());
  EXPECT_EQ(got, bytes.substr(1000, 199'000));

  char tail[100];
  read = source->ReadAt(ctx_, movie.path, tail, movie.size - 10);
  EXPECT_EQ(read.count, 10u);
  EXPECT_TRUE(read.Eof());
  EXPECT_EQ(std::string(tail, 10), bytes.substr(bytes.size() - 10));
  read = source->ReadAt(ctx_, movie.path, tail, movie.size);
  EXPECT_EQ(read.count, 0u);
  EXPECT_TRUE(read.Eof());
  EXPECT_EQ(server_->Count("probe"), 1);  // every read shares the first probe

  read = source->ReadAt(ctx_, "/Movies/never-listed.mp4", tail, 0);
  ASSERT_FALSE(read.status);
  EXPECT_TRUE(read.status.error().IsNotExist());
}

TEST_F(FileBrowserTest, ParallelReadersShareOneProbe) {
  auto source = Open();
  ASSERT_TRUE(source);
  auto listed = source->List(ctx_, "/Movies");
  ASSERT_TRUE(listed);
  const Entry movie = (*listed)[2];
  const std::string bytes = Pattern(5000, 2);
  constexpr int kReaders = 6;
  std::vector<std::string> got(kReaders, std::string(500, '\0'));
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] { (void)source->ReadAt(ctx_, movie.path, got[i], i * 500); });
    }
  }
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(got[i], bytes.substr(i * 500, 500)) << i;
  EXPECT_EQ(server_->Count("probe"), 1);
}

TEST_F(FileBrowserTest, AFileChangedSinceTheListingIsRefusedUntilListedAgain) {
  auto source = Open();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->List(ctx_, "/Movies"));
  WriteFile(root_ + "/Movies/b.MKV", Pattern(6000, 4));
  char buffer[64];
  auto read = source->ReadAt(ctx_, "/Movies/b.MKV", buffer, 0);
  EXPECT_EQ(Error(read.status), "The File Browser video changed; refresh the folder and reopen it");

  ASSERT_TRUE(source->List(ctx_, "/Movies"));
  read = source->ReadAt(ctx_, "/Movies/b.MKV", buffer, 0);
  EXPECT_EQ(Error(read.status), "");
  EXPECT_EQ(std::string(buffer, sizeof buffer), Pattern(6000, 4).substr(0, sizeof buffer));
}

TEST_F(FileBrowserTest, AccountWithoutDownloadPermissionCannotPlay) {
  account_.download = false;
  server_->SetAccount(account_);
  auto source = Open();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->List(ctx_, "/Movies"));
  char buffer[16];
  auto read = source->ReadAt(ctx_, "/Movies/A.mp4", buffer, 0);
  ASSERT_FALSE(read.status);
  EXPECT_EQ(read.status.error().Text(), "Your File Browser account does not have download/playback permission");
  EXPECT_EQ(read.status.error().Kind(), ErrorKind::kPermissionDenied);
  EXPECT_EQ(server_->Count("probe") + server_->Count("raw"), 0);
}

TEST_F(FileBrowserTest, RenameMovesFilesAndNeverReplaces) {
  auto source = Open();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->List(ctx_, "/Movies"));
  const std::string odd = "/Movies/sub/new name+100%.mp4";
  EXPECT_EQ(Error(source->Rename(ctx_, "/Movies/A.mp4", odd)), "");
  EXPECT_TRUE(std::filesystem::exists(root_ + odd));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Movies/A.mp4"));
  // The old path is forgotten with the listing it came from.
  char buffer[8];
  EXPECT_TRUE(source->ReadAt(ctx_, "/Movies/A.mp4", buffer, 0).status.error().IsNotExist());

  auto exists = source->Rename(ctx_, "/Movies/b.MKV", "/Movies/notes.txt");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Text(), "Destination already exists");
  EXPECT_EQ(exists.error().Kind(), ErrorKind::kExists);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Movies/b.MKV"));
  EXPECT_EQ(std::filesystem::file_size(root_ + "/Movies/notes.txt"), 6u);

  const std::string same = "Choose a different file or folder destination";
  EXPECT_EQ(Error(source->Rename(ctx_, "/Movies/b.MKV", "Movies//b.MKV")), same);
  EXPECT_EQ(Error(source->Rename(ctx_, "/", "/x")), same);
}

TEST_F(FileBrowserTest, AccountWithoutRenamePermissionIsReadOnly) {
  account_.rename = false;
  server_->SetAccount(account_);
  auto source = Open();
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->ReadOnly());
  auto renamed = source->Rename(ctx_, "/Movies/A.mp4", "/Movies/B.mp4");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Text(), "Your File Browser account does not have rename permission");
  EXPECT_EQ(server_->Count("rename"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/Movies/A.mp4"));
}

TEST_F(FileBrowserTest, TheGuardKeepsRequestsOnTheServer) {
  auto source = Open();
  ASSERT_TRUE(source);
  const std::string url = server_->Url();
  server_->SetRedirect("/Moved", url + "api/resources/Movies");
  auto followed = source->List(ctx_, "/Moved");
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->size(), 5u);

  const std::string outside = "File Browser redirected outside its server URL; enter the final server URL";
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/fb/api/resources/";
  server_->SetRedirect("/Away", elsewhere);
  server_->SetRedirect("/Up", url + "files/Movies");
  server_->SetRedirect("/Loop", url + "api/resources/Loop");
  for (const char* path : {"/Away", "/Up", "/Loop"}) {
    auto refused = source->List(ctx_, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Text(), outside) << path;
  }
  const int before = server_->Count("resources");
  server_->SetOversizeListing("/Huge", 33 * 1024 * 1024);
  auto huge = source->List(ctx_, "/Huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "This File Browser folder listing exceeds the 32 MiB limit");
  EXPECT_EQ(server_->Count("resources"), before + 1);
  auto file = source->List(ctx_, "/Movies/notes.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), "Choose a folder in File Browser");
}

}  // namespace
}  // namespace tovali::remote
