#include "remote/torrent/peer_memory.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/state_file.h"
#include "base/text.h"

namespace tovali::remote::torrent {

std::optional<std::string> CanonicalPeerAddress(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = strings::ParseDigits(port_text);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  char canonical[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical);
    return "[" + std::string(canonical) + "]:" + std::to_string(*port);
  }
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  ::inet_ntop(AF_INET, &address, canonical, sizeof canonical);
  return std::string(canonical) + ":" + std::to_string(*port);
}

std::optional<SystemTime> ParseRfc3339Time(std::string_view text) {
  auto parsed = ParseRfc3339(text);
  if (!parsed) return std::nullopt;
  return SystemTime(std::chrono::seconds(parsed->seconds)) +
         std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(parsed->nanos));
}

std::vector<std::string> LoadPeers(const std::string& path, SystemTime now) {
  auto text = files::ReadStateFile(path, kMaxPeerFileBytes);
  if (!text) return {};
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  std::string updated_text;
  std::vector<std::string> addresses;
  if (!json::Read(*parsed, "updated", updated_text) || !json::Read(*parsed, "addresses", addresses)) return {};
  auto updated = ParseRfc3339Time(updated_text);
  if (!updated || now - *updated > kPeerMemoryLifetime) return {};
  std::vector<std::string> valid;
  for (const auto& address : addresses) {
    if (valid.size() == kMaxRememberedPeers) break;
    if (auto canonical = CanonicalPeerAddress(address)) valid.push_back(*canonical);
  }
  return valid;
}

std::vector<std::string> BestPeers(const std::vector<PeerStats>& peers) {
  std::vector<const PeerStats*> candidates;
  for (const auto& peer : peers) {
    if (peer.delivered <= 0 || !CanonicalPeerAddress(peer.address)) continue;
    candidates.push_back(&peer);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PeerStats* a, const PeerStats* b) { return a->rate > b->rate; });
  std::vector<std::string> best;
  std::set<std::string> seen;
  for (const PeerStats* peer : candidates) {
    if (best.size() == kMaxRememberedPeers) break;
    auto address = *CanonicalPeerAddress(peer->address);
    if (seen.insert(address).second) best.push_back(std::move(address));
  }
  return best;
}

Status WritePeers(const std::string& path, const std::vector<std::string>& addresses, SystemTime now) {
  json::OrderedJson saved;
  saved["updated"] = FormatRfc3339(now);
  saved["addresses"] = addresses;
  auto text = json::Encode(saved);
  if (!text) return Fail(text.error());
  return files::WriteAtomic(path, *text, 0600, ".peers-");
}

}  // namespace tovali::remote::torrent
