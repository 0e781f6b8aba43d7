// The default route's interface, read from the kernel's IPv4 routing table
// with a netlink dump.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "delivery/lan_listen.h"

namespace tovali::delivery {
namespace {

// The outgoing interface of a default route through a gateway, or 0 for any
// other route.
int DefaultRouteInterface(const nlmsghdr* message) {
  // The length includes the netlink header, so this makes sure a whole rtmsg is there before it is
  // read.
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return 0;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  // Destination 0.0.0.0/0; a route whose link is down carries nothing.
  if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST ||
      (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) {
    return 0;
  }
  // Gateway and interface arrive as separate attributes, so both are collected and judged only
  // after the loop.
  bool gateway = false;
  int index = 0;
  // The bytes of attributes after the rtmsg; RTA_NEXT reduces the count with each step.
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case RTA_GATEWAY:
        gateway = true;
        break;
      case RTA_OIF:
        if (RTA_PAYLOAD(attribute) >= sizeof(std::int32_t)) {
          index = *static_cast<const std::int32_t*>(RTA_DATA(attribute));
        }
        break;
      case RTA_MULTIPATH: {
        // Several next hops: the first one speaks for the route.
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
        // This break leaves the switch, not the loop: a hop too short to read is skipped and the
        // next attribute is looked at.
        if (RTA_PAYLOAD(attribute) < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop)) break;
        if (index == 0) index = hop->rtnh_ifindex;
        // What remains of the hop after its 8-byte header: a length of 16 leaves 8 bytes, just
        // enough for one IPv4 gateway attribute.
        int hop_length = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
        for (const rtattr* inner = RTNH_DATA(hop); RTA_OK(inner, hop_length);
             inner = RTA_NEXT(inner, hop_length)) {
          // In a multipath route the gateway is nested inside the hop instead of standing beside
          // the route's own attributes.
          if (inner->rta_type == RTA_GATEWAY) gateway = true;
        }
        break;
      }
      default:
        break;
    }
  }
  return gateway ? index : 0;
}

// Owns the descriptor and cannot be copied, so it is closed once, on whichever path
// DefaultInterface returns. Fd() is negative when the socket could not be opened.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int DefaultInterface() {
  NetlinkSocket socket;
  if (socket.Fd() < 0) return 0;
  // The kernel answers a dump at once; the bound only guards against a
  // kernel that never does.
  timeval bound{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  constexpr std::uint32_t kSequence = 1;
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  // 16 bytes of header and 12 of rtmsg make 28, which is also the number of bytes sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  // The dump flag asks for the whole table instead of the route to one destination.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSequence;
  request.route.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.Fd(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return 0;
  }

  // Aligned because the bytes are read in place as nlmsghdr. One receive can bring several
  // messages, and a dump can take several receives.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t got = ::recv(socket.Fd(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // Also reached when the receive timeout runs out, which then counts as having no default
    // route.
    if (got <= 0) return 0;
    const auto length = static_cast<std::size_t>(got);
    for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      // A message must at least hold its header and end within the received bytes. Otherwise the
      // rest of this buffer is given up and the next receive follows.
      if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > length - offset) break;
      // Advanced before the checks below, so that each `continue` moves on. Messages start at
      // multiples of 4: one of 50 bytes is followed by the next at 52.
      offset += NLMSG_ALIGN(message->nlmsg_len);
      if (message->nlmsg_seq != kSequence) continue;
      // The dump has ended, or the kernel refused it, without a matching route.
      if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return 0;
      if (message->nlmsg_type != RTM_NEWROUTE) continue;
      // The first match in the order of the dump wins, and the replies left unread go away with
      // the socket.
      if (int index = DefaultRouteInterface(message); index > 0) return index;
    }
  }
}

}  // namespace tovali::delivery
