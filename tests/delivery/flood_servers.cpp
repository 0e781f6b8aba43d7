// Both HTTP servers of the program in a process of their own, for flood
// tests that lower its descriptor limit: the loopback server with the one
// file of a folder published, and a LAN session whose presentation answers
// kLanBody to every request. Prints the two URLs, one a line, then serves
// until its standard input closes.
//
// Usage: delivery_flood_servers <descriptor limit, 0 to keep it> <folder>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/descriptors.h"
#include "delivery/lan_session.h"
#include "flood_body.h"
#include "remote/local/local.h"
#include "stream/store.h"
#include "temp_dir.h"

int main(int argc, char** argv) {
  using namespace tovali;
  if (argc != 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  if (const long limit = std::atol(argv[1]); limit > 0) {
    // Soft and hard: raising the soft limit at start, as the program does, then leaves it here.
    rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 3;
  }
  RaiseDescriptorLimit();

  TempDir blocks;
  auto store = stream::Store::Create(blocks.path(), 1 << 30);
  if (!store || !(*store)->Start()) return 4;
  auto local = std::make_shared<remote::Local>();
  auto listing = local->List(Context::Background(), argv[2]);
  if (!listing || listing->size() != 1) return 5;
  const stream::File file = (*store)->Register(local, listing->front());

  delivery::Presentation presentation;
  presentation.entry_path = "video.mp4";
  presentation.content_type = "video/mp4";
  presentation.mode = "direct";
  presentation.handler = [](http::ResponseWriter& w, const http::Request&) {
    const std::string body = test::LanBody();
    w.Headers().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  };
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto session = delivery::LanSession::Open(ctx, cancel, presentation, "127.0.0.1");
  if (!session) return 6;

  std::printf("%s\n%s\n", (*store)->Url(file, false).c_str(), (*session)->Info().url.c_str());
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  (*session)->Close();
  (*store)->Close();
  return 0;
}
