// Small .torrent files written by hand in bencode, for the cases no real tool
// would produce (unsafe, unsupported and duplicate paths) and for torrents no
// peer has.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovali::testing {

inline std::string Bencoded(std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); }

inline std::string PieceFields(std::int64_t total) {
  std::int64_t pieces = total / 16384 + 1;
  return Bencoded("piece length") + "i16384e" + Bencoded("pieces") +
         Bencoded(std::string(static_cast<std::size_t>(pieces) * 20, '\x01'));
}

// A multi-file torrent whose files (each a list of path parts) hold 5 bytes each.
inline std::string MultiFileTorrent(std::string_view name, const std::vector<std::vector<std::string>>& files) {
  std::string list = "l";
  for (const auto& parts : files) {
    list += "d" + Bencoded("length") + "i5e" + Bencoded("path") + "l";
    for (const auto& part : parts) list += Bencoded(part);
    list += "ee";
  }
  list += "e";
  std::string info = "d" + Bencoded("files") + list + Bencoded("name") + Bencoded(name) +
                     PieceFields(static_cast<std::int64_t>(files.size()) * 5) + "e";
  return "d" + Bencoded("info") + info + "e";
}

inline std::string SingleFileTorrent(std::string_view name, std::int64_t length) {
  std::string info = "d" + Bencoded("length") + "i" + std::to_string(length) + "e" + Bencoded("name") +
                     Bencoded(name) + PieceFields(length) + "e";
  return "d" + Bencoded("info") + info + "e";
}

// A multi-file torrent with a BEP 47 pad file between its two 5-byte files.
inline std::string PaddedTorrent(std::string_view name) {
  auto file = [](std::string_view length, const std::vector<std::string>& parts, bool pad) {
    std::string out = "d";
    if (pad) out += Bencoded("attr") + Bencoded("p");
    out += Bencoded("length") + "i" + std::string(length) + "e" + Bencoded("path") + "l";
    for (const auto& part : parts) out += Bencoded(part);
    return out + "ee";
  };
  std::string list = "l" + file("5", {"a.mkv"}, false) + file("16379", {".pad", "16379"}, true) +
                     file("5", {"b.mkv"}, false) + "e";
  std::string info = "d" + Bencoded("files") + list + Bencoded("name") + Bencoded(name) + PieceFields(16389) + "e";
  return "d" + Bencoded("info") + info + "e";
}

// The info dictionary of a version 2 only torrent whose files (paths split
// into parts) hold 5 bytes each; no file is longer than a piece, so it needs
// no piece layers.
inline std::string V2Info(std::string_view name, const std::vector<std::vector<std::string>>& files) {
  struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;
    bool file = false;
  };
  Node tree;
  for (const auto& parts : files) {
    Node* node = &tree;
    for (const auto& part : parts) {
      auto& child = node->children[part];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    node->file = true;
  }
  auto encode = [](auto&& self, const Node& node) -> std::string {
    if (node.file) {
      return "d" + Bencoded("") + "d" + Bencoded("length") + "i5e" + Bencoded("pieces root") +
             Bencoded(std::string(32, '\x02')) + "ee";
    }
    std::string out = "d";
    for (const auto& [key, child] : node.children) out += Bencoded(key) + self(self, *child);
    return out + "e";
  };
  return "d" + Bencoded("file tree") + encode(encode, tree) + Bencoded("meta version") + "i2e" + Bencoded("name") +
         Bencoded(name) + Bencoded("piece length") + "i16384ee";
}

inline std::string WithInfo(const std::string& info) { return "d" + Bencoded("info") + info + "e"; }

inline std::string WriteTorrent(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace tovali::testing
