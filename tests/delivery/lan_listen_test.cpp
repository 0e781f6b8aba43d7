// The choice of the LAN address, against real interfaces and routes made in
// a network namespace of the test's own (see tests/fixtures/private_network_main.cpp): veth pairs
// named like Ethernet, Wi-Fi and a VPN tunnel, with private test addresses.
#include "delivery/lan_listen.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "delivery/lan_manager.h"
#include "lan_http.h"

namespace tovali::delivery {
namespace {

constexpr const char* kConnect =
    "Connect this computer and your AirPlay receiver to the same Wi-Fi or Ethernet network";

// Moves the calling thread into a new, empty network namespace and back to
// the one it came from when destroyed. Interfaces made meanwhile (by the `ip`
// children this thread starts) vanish with the namespace.
class FreshNetwork {
 public:
  FreshNetwork() : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = previous_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
  }
  ~FreshNetwork() {
    if (entered_) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
  }
  FreshNetwork(const FreshNetwork&) = delete;
  FreshNetwork& operator=(const FreshNetwork&) = delete;
  bool Entered() const { return entered_; }

 private:
  int previous_;
  bool entered_ = false;
};

std::string IpCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Runs `ip` with the arguments; "" on success, else what went wrong.
std::string Ip(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = {IpCommand()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.capture_stderr = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  ProcessRun run = RunProcess(ctx, options);
  if (run.status) return {};
  std::string command;
  for (const auto& arg : args) command += " " + arg;
  return "ip" + command + ": " + run.status.error().Text() + " " + run.err;
}

struct Link {
  std::string name;
  std::string address;  // with its prefix length
  bool up = true;
};

// One end of a veth pair per link (the other end, "p" + name, qualifies for
// nothing), loopback up, and the route given as `ip route add` arguments.
std::string MakeNetwork(const std::vector<Link>& links, const std::vector<std::string>& route) {
  std::vector<std::vector<std::string>> commands = {{"link", "set", "lo", "up"}};
  for (const Link& link : links) {
    const std::string peer = "p" + link.name;
    commands.push_back({"link", "add", link.name, "type", "veth", "peer", "name", peer});
    commands.push_back({"link", "set", peer, "up"});
    if (link.up) commands.push_back({"link", "set", link.name, "up"});
    commands.push_back({"address", "add", link.address, "dev", link.name});
  }
  if (!route.empty()) {
    std::vector<std::string> add = {"route", "add"};
    add.insert(add.end(), route.begin(), route.end());
    commands.push_back(add);
  }
  for (const auto& command : commands) {
    if (std::string failed = Ip(command); !failed.empty()) return failed;
  }
  return {};
}

const Link kEthernet{"eth0", "10.0.1.5/24"};
const Link kWifi{"wlan0", "10.0.2.7/24"};
const Link kTunnel{"tun0", "10.8.0.2/24"};

struct Case {
  const char* name;
  std::vector<Link> links;
  std::vector<std::string> route;
  std::string default_interface;  // "" when there is no default route
  std::string address;            // "" when kConnect is expected
};

TEST(ListenLan, ChoosesTheDefaultRoutesWifiOrEthernetAddress) {
  ASSERT_FALSE(IpCommand().empty()) << "iproute2's ip is needed (scripts/packages.d/airplay.txt)";
  const std::vector<Case> cases = {
      {"default route on Wi-Fi, Ethernet listed first", {kEthernet, kWifi},
       {"default", "via", "10.0.2.1", "dev", "wlan0"}, "wlan0", "10.0.2.7"},
      {"default route on Ethernet", {kEthernet, kWifi},
       {"default", "via", "10.0.1.1", "dev", "eth0"}, "eth0", "10.0.1.5"},
      {"no default route: the system's order", {kEthernet, kWifi}, {}, "", "10.0.1.5"},
      {"an interface that is down does not count", {{"eth0", "10.0.1.5/24", false}, kWifi}, {}, "",
       "10.0.2.7"},
      {"default route through a VPN, Wi-Fi beside it", {kTunnel, kWifi},
       {"default", "via", "10.8.0.1", "dev", "tun0"}, "tun0", "10.0.2.7"},
      {"a default route without a gateway is no default", {kEthernet, kWifi},
       {"default", "dev", "wlan0"}, "", "10.0.1.5"},
      {"only a VPN tunnel", {kTunnel}, {"default", "via", "10.8.0.1", "dev", "tun0"}, "tun0", ""},
      {"only a link-local address on Wi-Fi", {{"wlan0", "169.254.10.5/16"}}, {}, "", ""},
      {"no interface but loopback", {}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshNetwork network;
    ASSERT_TRUE(network.Entered()) << "cannot make a network namespace";
    ASSERT_EQ(MakeNetwork(c.links, c.route), "");

    const int want = c.default_interface.empty()
                         ? 0
                         : static_cast<int>(::if_nametoindex(c.default_interface.c_str()));
    ASSERT_TRUE(c.default_interface.empty() || want != 0);
    EXPECT_EQ(DefaultInterface(), want);

    auto address = ListenLan(Context::Background());
    if (c.address.empty()) {
      ASSERT_FALSE(address) << *address;
      EXPECT_EQ(address.error().Text(), kConnect);
    } else {
      ASSERT_TRUE(address) << address.error().Text();
      EXPECT_EQ(*address, c.address);
    }
  }
}

TEST(ListenLan, SessionIsServedOnTheChosenAddress) {
  FreshNetwork network;
  ASSERT_TRUE(network.Entered()) << "cannot make a network namespace";
  ASSERT_EQ(MakeNetwork({kEthernet, kWifi}, {"default", "via", "10.0.2.1", "dev", "wlan0"}), "");

  class Entry final : public Strategy {
   public:
    Result<Presentation> Prepare(const ContextPtr&, const Source&, const Info&) override {
      Presentation p;
      p.entry_path = "master.m3u8";
      p.handler = [](http::ResponseWriter& w, const http::Request& r) { (void)w.Write(r.path); };
      return p;
    }
    bool Supports(const Info&) const override { return true; }
  };
  Pipeline pipeline;
  pipeline.inspect = [](const ContextPtr&, const Source&) -> Result<Info> { return Info{}; };
  pipeline.strategies.push_back(std::make_shared<Entry>());
  LanManager manager(pipeline);  // the default listener

  auto started = manager.Start(Context::Background(), 1, Source{});
  ASSERT_TRUE(started) << started.error().Text();
  const test::LanUrl url = test::ParseLanUrl(started->url);
  EXPECT_EQ(url.host, "10.0.2.7");
  EXPECT_EQ(url.token.size(), 64u);
  EXPECT_EQ(url.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(url.entry, "master.m3u8");
  auto answer = test::Get(url, "/" + url.token + "/master.m3u8");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "/master.m3u8");
  manager.Close();
}

}  // namespace
}  // namespace tovali::delivery
