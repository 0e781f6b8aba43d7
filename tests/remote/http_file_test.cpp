// The HTTP video source against a real nginx: statuses, redirects, ranges,
// names, identities and change detection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "http_test_server.h"
#include "remote/errors.h"
#include "remote/http/http_file.h"

namespace tovali::remote {
namespace {

using namespace std::chrono_literals;
using testing::kVideoSize;
using testing::Nginx;
using testing::test_nginx;

constexpr const char* kGeneric = "Could not read the HTTP video; check the connection, URL, and HTTPS certificate";
constexpr const char* kAuth = "HTTP login required; enter the username and password for this file";
constexpr const char* kBadProbeRange = "The HTTP server did not return a valid byte range for this file";

http::ClientOptions trusting_test_ca() {
  http::ClientOptions options;
  options.ca_file = test_nginx().ca_file();
  return options;
}

Result<std::shared_ptr<HttpFile>> open(const std::string& url, const std::string& user = "",
                                       const std::string& password = "") {
  Config config;
  config.source = url;
  config.user = user;
  config.password = password;
  return OpenHttp(Context::Background(), config, trusting_test_ca());
}

std::string video_bytes(std::int64_t offset, std::int64_t count) {
  return testing::read_whole_file(test_nginx().root() + "/video.mp4").substr(offset, count);
}

TEST(HttpFile, OpensAVideoWithItsSizeNameAndValidators) {
  auto& nginx = test_nginx();
  auto file = open(nginx.url("/video.mp4"));
  ASSERT_TRUE(file) << file.error().Text();
  const Entry& entry = (*file)->VideoEntry();
  EXPECT_EQ(entry.name, "video.mp4");
  EXPECT_EQ(entry.path, "/video.mp4");
  EXPECT_EQ(entry.size, kVideoSize);
  EXPECT_FALSE(entry.dir);
  EXPECT_TRUE(entry.video);
  struct stat info {};
  ASSERT_EQ(::stat((nginx.root() + "/video.mp4").c_str(), &info), 0);
  EXPECT_EQ(entry.modified, static_cast<std::int64_t>(info.st_mtime) * 1'000'000'000);
  EXPECT_EQ((*file)->Config().label, "video.mp4");
  EXPECT_EQ((*file)->Config().protocol, "http");
  EXPECT_TRUE((*file)->Id().starts_with("http:"));
  EXPECT_EQ((*file)->Id().size(), 5u + 64u);

  auto list = (*file)->List(Context::Background(), "/");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<Entry>{entry});
  EXPECT_TRUE((*file)->List(Context::Background(), "")) << "an empty path lists the root too";
  EXPECT_TRUE((*file)->List(Context::Background(), "/other").error().IsNotExist());
  EXPECT_EQ((*file)->Rename(Context::Background(), "/video.mp4", "/x.mp4").error().Text(),
            "HTTP files are read-only; download the video to move it locally");
}

TEST(HttpFile, StatusesBecomeTheirMessages) {
  auto& nginx = test_nginx();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/noranges/video.mp4",
       "This server does not support byte-range requests, which Tovali needs for seeking. Download the file "
       "first or use a server with range support"},
      {"/noranges/page.html", "This URL returns a web page; use a direct video download URL"},
      {"/page.html", "This URL returns a web page; use a direct video download URL"},
      {"/gzip/video.mp4", "HTTP video request failed (206 Partial Content)"},
      {"/missing.mp4", "HTTP video request failed (404 Not Found)"},
      {"/status/403", "HTTP video request failed (403 Forbidden)"},
      {"/status/500", "HTTP video request failed (500 Internal Server Error)"},
      {"/status/503", "HTTP video request failed (503 Service Unavailable)"},
      {"/digest", "This server requires an unsupported login method; Tovali supports HTTP Basic authentication"},
      {"/basic-upper", kAuth},
      {"/auth/video.mp4", kAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = open(nginx.url(c.path));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Text(), c.message);
  }
}

TEST(HttpFile, BasicLoginOpensAndAWrongOneAsksAgain) {
  auto& nginx = test_nginx();
  auto good = open(nginx.url("/auth/video.mp4"), Nginx::kUser, Nginx::kPassword);
  ASSERT_TRUE(good) << good.error().Text();
  std::vector<char> buffer(1000);
  auto read = (*good)->ReadAt(Context::Background(), "/video.mp4", buffer, 5000);
  EXPECT_TRUE(read.status);
  EXPECT_EQ(std::string(buffer.data(), read.count), video_bytes(5000, 1000));

  auto wrong = open(nginx.url("/auth/video.mp4"), Nginx::kUser, "wrong");
  ASSERT_FALSE(wrong);
  auto* auth = wrong.error().As<HttpAuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->source, "");
  // The login may also come inside the URL.
  auto in_url = open("http://viewer:open%20sesame@127.0.0.1:" + std::to_string(nginx.port()) + "/auth/video.mp4");
  ASSERT_TRUE(in_url) << in_url.error().Text();
  EXPECT_EQ((*in_url)->Config().user, "viewer");
  EXPECT_EQ((*in_url)->Config().source, nginx.url("/auth/video.mp4"));
}

TEST(HttpFile, RedirectPolicy) {
  auto& nginx = test_nginx();
  struct Case {
    std::string url;
    bool opens;
    std::string message;  // when it does not
  };
  const Case cases[] = {
      {nginx.url("/redirect/same"), true, ""},
      {nginx.url("/redirect/other"), true, ""},
      {nginx.url("/redirect/to-https"), true, ""},
      {nginx.tls_url("/video.mp4"), true, ""},
      {nginx.tls_url("/redirect/to-http"), false, kGeneric},
      {nginx.url("/redirect/userinfo"), false, kGeneric},
      {nginx.url("/redirect/ftp"), false, kGeneric},
      {nginx.url("/hop/3"), true, ""},    // nine redirects: ten requests
      {nginx.url("/hop/2"), false, kGeneric},  // ten redirects
      {nginx.url("/hop/1"), false, kGeneric},  // eleven
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto file = open(c.url);
    if (c.opens) {
      ASSERT_TRUE(file) << file.error().Text();
      EXPECT_EQ((*file)->VideoEntry().name, "video.mp4");
      EXPECT_EQ((*file)->VideoEntry().size, kVideoSize);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Text(), c.message);
    }
  }
}

TEST(HttpFile, HttpsNeedsATrustedCertificate) {
  Config config;
  config.source = test_nginx().tls_url("/video.mp4");
  auto file = OpenHttp(Context::Background(), config);  // the system's trust store only
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Text(), kGeneric);
}

// Counts access-log lines of `port` for `path` and how many carried a login.
std::pair<int, int> logged(const std::string& log, int port, const std::string& path) {
  int requests = 0, with_login = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(std::to_string(port) + " \"GET " + path + " ")) continue;
    ++requests;
    if (line.find("auth=\"-\"") == std::string::npos) ++with_login;
  }
  return {requests, with_login};
}

// nginx logs a request once its answer is sent, which may be a moment after
// the client has what it needs: counts as `logged` does, waiting up to 5 s
// for at least `want` requests.
std::pair<int, int> logged_once_sent(const Nginx& nginx, int port, const std::string& path, int want) {
  auto counted = logged(nginx.access_log(), port, path);
  for (int i = 0; i < 500 && counted.first < want; ++i) {
    std::this_thread::sleep_for(10ms);
    counted = logged(nginx.access_log(), port, path);
  }
  return counted;
}

TEST(HttpFile, CredentialsNeverReachAnotherOrigin) {
  auto& nginx = test_nginx();
  // Same origin: the login follows the redirect.
  auto same = open(nginx.url("/redirect/same-auth"), Nginx::kUser, Nginx::kPassword);
  ASSERT_TRUE(same) << same.error().Text();

  const auto before = logged(nginx.access_log(), nginx.other_port(), "/auth/video.mp4");
  const auto before_plain = logged(nginx.access_log(), nginx.other_port(), "/video.mp4");
  // Another origin that asks for a login: the URL that asked is named.
  auto other = open(nginx.url("/redirect/other-auth"), Nginx::kUser, Nginx::kPassword);
  ASSERT_FALSE(other);
  auto* auth = other.error().As<HttpAuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->source, nginx.other_url("/auth/video.mp4"));
  EXPECT_EQ(other.error().Text(), kAuth);
  // Another origin that needs none: it opens and still sees no login.
  auto plain = open(nginx.url("/redirect/other"), Nginx::kUser, Nginx::kPassword);
  ASSERT_TRUE(plain) << plain.error().Text();
  std::vector<char> buffer(100);
  EXPECT_TRUE((*plain)->ReadAt(Context::Background(), "/video.mp4", buffer, 0).status);
  (*plain).reset();  // the probe's answer ends, so nginx logs it

  const auto after = logged_once_sent(nginx, nginx.other_port(), "/auth/video.mp4", before.first + 1);
  const auto after_plain = logged_once_sent(nginx, nginx.other_port(), "/video.mp4", before_plain.first + 1);
  EXPECT_EQ(after.first - before.first, 1);
  EXPECT_EQ(after.second, before.second);
  EXPECT_EQ(after_plain.first - before_plain.first, 1);  // the probe, whose bytes serve the read
  EXPECT_EQ(after_plain.second, before_plain.second);
  // ... while the first origin got it.
  EXPECT_GT(logged(nginx.access_log(), nginx.port(), "/redirect/other-auth").second, 0);
}

TEST(HttpFile, ProbeChecksTheContentRange) {
  auto& nginx = test_nginx();
  struct Case {
    std::string name;
    bool opens;
  };
  const Case cases[] = {{"ok", true},      {"whole", true}, {"star", false},   {"two", false},
                        {"length", false}, {"unit", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = open(nginx.url("/crafted/" + c.name + "/x.mp4"));
    if (c.opens) {
      ASSERT_TRUE(file) << file.error().Text();
      EXPECT_EQ((*file)->VideoEntry().size, 10);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().Text(), kBadProbeRange);
    }
  }
}

TEST(HttpFile, NamesComeFromContentDispositionOrThePath) {
  auto& nginx = test_nginx();
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/cd/backslash/video.mp4", "movie.mp4"},
      {"/cd/plain/video.mp4", "clip.mkv"},
      {"/cd/extended/video.mp4", "caf\xC3\xA9.mp4"},
      {"/cd/empty/video.mp4", "video.mp4"},
      {"/cd/broken/video.mp4", "video.mp4"},
      {"/cd/dots/video.mp4", "HTTP video"},
      {"/crafted/ok/dir/movie.mp4/", "movie.mp4"},
      {"/crafted/ok/my%20clip.mp4", "my clip.mp4"},
      {"/crafted/ok/", "ok"},
      {"/redirect/same", "video.mp4"},  // the URL that finally answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = open(nginx.url(c.path));
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ((*file)->VideoEntry().name, c.name);
    EXPECT_EQ((*file)->VideoEntry().path, "/" + c.name);
    EXPECT_EQ((*file)->Config().label, c.name);
  }
}

TEST(HttpFile, IdentityIsStableWithValidatorsAndFreshWithout) {
  auto& nginx = test_nginx();
  struct Case {
    std::string path;
    bool stable;
  };
  const Case cases[] = {
      {"/video.mp4", true},              // strong ETag and Last-Modified
      {"/noetag/video.mp4", true},       // Last-Modified only
      {"/crafted/strong/x.mp4", true},   // strong ETag only
      {"/crafted/rfc850/x.mp4", true},   // the old date forms count too
      {"/crafted/asctime/x.mp4", true},
      {"/crafted/weak/x.mp4", false},    // a weak ETag is no validator
      {"/crafted/ok/x.mp4", false},      // nothing at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto first = open(nginx.url(c.path));
    auto second = open(nginx.url(c.path));
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->Id() == (*second)->Id(), c.stable);
  }
  // Another user is another identity.
  auto a = open(nginx.url("/video.mp4"), "a", "");
  auto b = open(nginx.url("/video.mp4"), "b", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Id(), (*b)->Id());
  // Both old date forms are read as the same time.
  auto rfc850 = open(nginx.url("/crafted/rfc850/x.mp4"));
  auto asctime = open(nginx.url("/crafted/asctime/x.mp4"));
  EXPECT_EQ((*rfc850)->VideoEntry().modified, 784111777LL * 1'000'000'000);
  EXPECT_EQ((*asctime)->VideoEntry().modified, 784111777LL * 1'000'000'000);
}

TEST(HttpFile, ReadsRanges) {
  auto& nginx = test_nginx();
  auto file = open(nginx.url("/video.mp4"));
  ASSERT_TRUE(file) << file.error().Text();
  HttpFile& f = **file;
  const auto ctx = Context::Background();

  // Near the end: what exists, with end of file.
  std::vector<char> buffer(1 << 20);
  auto tail = f.ReadAt(ctx, "/video.mp4", buffer, kVideoSize - 100);
  EXPECT_EQ(tail.count, 100u);
  EXPECT_TRUE(tail.Eof());
  EXPECT_EQ(std::string(buffer.data(), 100), video_bytes(kVideoSize - 100, 100));
  auto past = f.ReadAt(ctx, "/video.mp4", buffer, kVideoSize);
  EXPECT_EQ(past.count, 0u);
  EXPECT_TRUE(past.Eof());
  EXPECT_EQ(f.ReadAt(ctx, "/video.mp4", buffer, -1).status.error().Text(), "Invalid HTTP video offset");
  auto empty = f.ReadAt(ctx, "/video.mp4", std::span<char>(), 10);
  EXPECT_TRUE(empty.status);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_TRUE(f.ReadAt(ctx, "/other.mp4", buffer, 0).status.error().IsNotExist());

  // Bounded and open-ended ranges.
  auto range = f.OpenRangeTo(ctx, "/video.mp4", 1000, 300000);
  ASSERT_TRUE(range) << range.error().Text();
  std::string got(299000, '\0');
  auto whole = ReadFull(**range, got);
  EXPECT_EQ(whole.count, got.size());
  EXPECT_EQ(got, video_bytes(1000, 299000));
  char one;
  EXPECT_TRUE((*range)->Read({&one, 1}).error().IsEof());

  auto rest = f.OpenRange(ctx, "/video.mp4", kVideoSize - 5000);
  ASSERT_TRUE(rest);
  std::string end(6000, '\0');
  auto r = ReadFull(**rest, end);
  EXPECT_EQ(r.count, 5000u);
  EXPECT_TRUE(r.Eof());

  for (auto [start, stop] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {10, 5}, {0, kVideoSize + 1}}) {
    auto bad = f.OpenRangeTo(ctx, "/video.mp4", start, stop);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "Invalid HTTP video range");
  }
  auto nothing = f.OpenRangeTo(ctx, "/video.mp4", 10, 10);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE((*nothing)->Read({&one, 1}).error().IsEof());
}

TEST(HttpFile, ReadsOfAnySizeAndPaceKeepEveryByteInOrder) {
  auto file = open(test_nginx().url("/video.mp4"));
  ASSERT_TRUE(file);
  auto range = (*file)->OpenRange(Context::Background(), "/video.mp4", 0);
  ASSERT_TRUE(range);
  // Tiny reads leave most of each received piece waiting; the pause lets more
  // than the held-back limit arrive, so the transfer pauses and resumes; the
  // large reads take pieces straight into their buffer.
  const std::size_t sizes[] = {1, 7, 4096, 1, 700000, 3, 65536, 1 << 20, 999, 1 << 21};
  std::string all;
  for (int round = 0; round < 100 && static_cast<std::int64_t>(all.size()) < kVideoSize; ++round) {
    if (round == 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string buffer(sizes[round % std::size(sizes)], '\0');
    auto got = (*range)->Read(buffer);
    ASSERT_TRUE(got) << got.error().Text();
    all.append(buffer.data(), *got);
  }
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), kVideoSize);
  EXPECT_TRUE(all == video_bytes(0, kVideoSize));
  char one;
  EXPECT_TRUE((*range)->Read({&one, 1}).error().IsEof());
}

TEST(HttpFile, AKeptPoolCarriesItsConnectionToTheNextVideo) {
  auto& nginx = test_nginx();
  auto pool = std::make_shared<http::Pool>(trusting_test_ca());
  Config config;
  config.source = nginx.url("/video.mp4?kept");
  for (int i = 0; i < 2; ++i) {
    auto file = OpenHttpInPool(Context::Background(), pool, config);
    ASSERT_TRUE(file) << file.error().Text();
    // A player reads the first MiB, which the probe brought along.
    std::string head(1 << 20, '\0');
    ASSERT_TRUE((*file)->ReadAt(Context::Background(), "/video.mp4", head, 0).status);
    (*file)->Close();
  }
  // nginx numbers its connections in the log: both probes came on one.
  std::set<std::string> connections;
  int probes = 0;
  std::istringstream log(nginx.access_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("/video.mp4?kept") == std::string::npos) continue;
    ++probes;
    connections.insert(line.substr(line.find("conn=")));
  }
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(connections.size(), 1u);
}

// The probe asks for the first MiB: a read of it from the start needs no
// request of its own, and a read anywhere else lets those bytes go.
TEST(HttpFile, TheProbesBytesServeTheFirstReadFromTheStart) {
  auto& nginx = test_nginx();
  const std::int64_t head = 1 << 20;
  auto requests = [&](const std::string& query, int want) {
    return logged_once_sent(nginx, nginx.port(), "/video.mp4?" + query, want).first;
  };

  auto player = open(nginx.url("/video.mp4?player"));
  ASSERT_TRUE(player) << player.error().Text();
  auto range = (*player)->OpenRangeTo(Context::Background(), "/video.mp4", 0, head);
  ASSERT_TRUE(range) << range.error().Text();
  std::string got(head, '\0');
  ASSERT_TRUE(ReadFull(**range, got).status);
  EXPECT_EQ(got, video_bytes(0, head));
  EXPECT_EQ(requests("player", 1), 1);
  // Past the end of the range it asked for, the read ends there.
  char one;
  EXPECT_TRUE((*range)->Read({&one, 1}).error().IsEof());

  auto elsewhere = open(nginx.url("/video.mp4?elsewhere"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  std::string middle(5000, '\0');
  ASSERT_TRUE((*elsewhere)->ReadAt(Context::Background(), "/video.mp4", middle, 100).status);
  EXPECT_EQ(middle, video_bytes(100, 5000));
  std::string start(5000, '\0');
  ASSERT_TRUE((*elsewhere)->ReadAt(Context::Background(), "/video.mp4", start, 0).status);
  EXPECT_EQ(start, video_bytes(0, 5000));
  EXPECT_EQ(requests("elsewhere", 3), 3);
}

TEST(HttpFile, ParallelRangesReadTheRightBytes) {
  auto file = open(test_nginx().url("/video.mp4"));
  ASSERT_TRUE(file);
  const std::int64_t block = 262144;
  std::vector<std::string> got(12);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 12; ++i) {
      workers.emplace_back([&, i] {
        std::string data(block, '\0');
        auto r = (*file)->ReadAt(Context::Background(), "/video.mp4", data, i * block);
        got[i] = data.substr(0, r.count);
      });
    }
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], video_bytes(i * block, block)) << i;
}

TEST(HttpFile, ChangeOnTheServerIsNoticed) {
  auto& nginx = test_nginx();
  const std::string path = nginx.root() + "/changing.mp4";
  testing::write_pattern_file(path, 100000, 1);
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
  auto strong = open(nginx.url("/changing.mp4"));
  auto dated = open(nginx.url("/noetag/changing.mp4"));
  ASSERT_TRUE(strong && dated);
  std::vector<char> buffer(1000);
  // The first reads take the bytes the probes brought along.
  ASSERT_TRUE((*strong)->ReadAt(Context::Background(), "/changing.mp4", buffer, 0).status);
  ASSERT_TRUE((*dated)->ReadAt(Context::Background(), "/changing.mp4", buffer, 0).status);

  // A newer file: the server refuses the conditional request.
  testing::write_pattern_file(path, 100000, 2);
  auto refused = (*strong)->ReadAt(Context::Background(), "/changing.mp4", buffer, 0);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Text(),
            "The HTTP video changed on the server; reopen its URL to refresh the cache");
  // An older date satisfies If-Unmodified-Since, but the date differs.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 2h);
  auto changed = (*dated)->ReadAt(Context::Background(), "/changing.mp4", buffer, 0);
  ASSERT_FALSE(changed.status);
  EXPECT_EQ(changed.status.error().Text(), "The HTTP video changed on the server; reopen its URL");
}

TEST(HttpFile, CloseEndsOpenRangesAndLaterCalls) {
  auto file = open(test_nginx().url("/slow/video.mp4"));
  ASSERT_TRUE(file) << file.error().Text();
  auto range = (*file)->OpenRange(Context::Background(), "/video.mp4", 0);
  ASSERT_TRUE(range);
  std::vector<char> buffer(65536);
  ASSERT_TRUE((*range)->Read(buffer));

  std::jthread closer([&] {
    std::this_thread::sleep_for(200ms);
    (*file)->Close();
  });
  const auto started = Clock::now();
  Result<std::size_t> read = 0;
  for (int i = 0; i < 1000 && read; ++i) read = (*range)->Read(buffer);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsCanceled()) << read.error().Text();
  EXPECT_LT(took, 200ms + 300ms);  // the throttled rest would take far longer

  auto after = (*file)->OpenRangeTo(Context::Background(), "/video.mp4", 0, 10);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().IsCanceled());
  EXPECT_TRUE((*file)->List(Context::Background(), "/").error().IsCanceled());
  (*file)->Close();
}

// Both for a request of its own and for the bytes the probe kept.
TEST(HttpFile, CallerCancellationEndsTheRead) {
  for (const std::int64_t end : {kVideoSize, std::int64_t{1} << 20}) {
    SCOPED_TRACE(end);
    auto file = open(test_nginx().url("/slow/video.mp4"));
    ASSERT_TRUE(file);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto range = (*file)->OpenRangeTo(ctx, "/video.mp4", 0, end);
    ASSERT_TRUE(range);
    std::jthread canceller([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    std::vector<char> buffer(65536);
    Result<std::size_t> read = 0;
    for (int i = 0; i < 1000 && read; ++i) read = (*range)->Read(buffer);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().IsCanceled());
    auto before = (*file)->OpenRangeTo(ctx, "/video.mp4", 0, 10);
    EXPECT_TRUE(before.error().IsCanceled());
  }
}

}  // namespace
}  // namespace tovali::remote
