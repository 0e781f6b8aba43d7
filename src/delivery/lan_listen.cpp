// The choice of the listening address among this computer's interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/lan_listen.h"

namespace tovali::delivery {
namespace {

struct Interface {
  std::string name;
  int index = 0;
  unsigned flags = 0;
  std::vector<in_addr> addresses;  // IPv4, in network byte order
};

// The IPv4 address of a socket address, also when written in IPv6-mapped form.
bool Ipv4Of(const sockaddr* address, in_addr& out) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<std::uint8_t*>(&out.s_addr));
    return true;
  }
  return false;
}

// The interfaces in the system's order, each with its IPv4 addresses.
Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("Could not find a network for AirPlay");
  std::vector<Interface> interfaces;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // An address label ("eth0:1") belongs to its interface.
    std::string_view label = item->ifa_name;
    std::string name(label.substr(0, label.find(':')));
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const Interface& i) { return i.name == name; });
    if (found == interfaces.end()) {
      Interface added;
      added.name = name;
      added.index = static_cast<int>(::if_nametoindex(name.c_str()));
      added.flags = item->ifa_flags;
      found = interfaces.insert(interfaces.end(), std::move(added));
    }
    in_addr address{};
    if (Ipv4Of(item->ifa_addr, address)) found->addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return interfaces;
}

// Wi-Fi and Ethernet, by the names the kernel and udev give them.
bool LanInterface(const Interface& i) {
  std::string_view name = i.name;
  return (i.flags & IFF_UP) != 0 && (i.flags & IFF_LOOPBACK) == 0 &&
         (name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl"));
}

bool LanAddress(in_addr address) {
  std::uint32_t host = ntohl(address.s_addr);
  const bool loopback = (host >> 24) == 127;
  const bool link_local = (host >> 16) == 0xa9fe;  // 169.254.0.0/16
  return !loopback && !link_local;
}

std::string Text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

Result<std::string> ListenLan(const ContextPtr& ctx) {
  if (ctx->Done()) return Fail(ctx->Err());
  auto interfaces = ListInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  // The default route's interface first, the others in the system's order.
  if (const int preferred = DefaultInterface(); preferred != 0) {
    auto found = std::find_if(interfaces->begin(), interfaces->end(),
                              [&](const Interface& i) { return i.index == preferred; });
    if (found != interfaces->end()) std::rotate(interfaces->begin(), found, found + 1);
  }
  for (const Interface& i : *interfaces) {
    if (!LanInterface(i)) continue;
    for (in_addr address : i.addresses) {
      if (LanAddress(address)) return Text(address);
    }
  }
  return Fail("Connect this computer and your AirPlay receiver to the same Wi-Fi or Ethernet network");
}

}  // namespace tovali::delivery
