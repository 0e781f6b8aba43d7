#include "swarm/metainfo.h"

#include <algorithm>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "base/state_file.h"
#include "base/text.h"

namespace tovali::swarm {
namespace {

std::string Hex(const char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

template <typename Hash>
bool AllZero(const Hash& hash) {
  return std::all_of(hash.begin(), hash.end(), [](auto byte) { return byte == 0; });
}

// Metainfo from a bencoded buffer; the error carries the decoder's message.
Result<std::shared_ptr<lt::torrent_info>> DecodeMetainfo(std::span<const char> data) {
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(lt::span<char const>(data.data(), static_cast<std::ptrdiff_t>(data.size())), ec, lt::from_span);
  if (ec) return Fail(ec.message());
  return info;
}

// The cached metainfo for a magnet, when the file loads and carries exactly
// the magnet's hashes; anything else means no cache.
std::shared_ptr<lt::torrent_info> CachedMetainfo(const std::string& path, const lt::info_hash_t& wanted) {
  auto data = files::ReadStateFile(path, kMaxTorrentFileBytes);
  if (!data) return nullptr;
  auto info = DecodeMetainfo(*data);
  if (!info) return nullptr;
  const lt::info_hash_t& have = (*info)->info_hashes();
  if (have.has_v1() != wanted.has_v1() || have.has_v2() != wanted.has_v2()) return nullptr;
  if (wanted.has_v1() && have.v1 != wanted.v1) return nullptr;
  if (wanted.has_v2() && have.v2 != wanted.v2) return nullptr;
  return *info;
}

std::string StringOf(const lt::bdecode_node& dict, const char* key) {
  std::string utf8 = std::string(key) + ".utf-8";
  auto node = dict.dict_find_string(utf8);
  if (!node) node = dict.dict_find_string(key);
  return node ? std::string(node.string_value()) : std::string();
}

// The files' paths exactly as the info dictionary writes them (the engine
// cleans them up on load, which would hide what has to be refused), in the
// engine's file order, pad files left out.
std::vector<std::string> RawPaths(const lt::torrent_info& info) {
  lt::error_code ec;
  auto section = info.info_section();
  lt::bdecode_node root = lt::bdecode(section, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) return {};
  std::vector<std::string> paths;
  if (auto files = root.dict_find_list("files")) {
    for (int i = 0; i < files.list_size(); ++i) {
      auto file = files.list_at(i);
      if (file.type() != lt::bdecode_node::dict_t) return {};
      if (StringOf(file, "attr").find('p') != std::string::npos) continue;
      auto parts = file.dict_find_list("path.utf-8");
      if (!parts) parts = file.dict_find_list("path");
      if (!parts) return {};
      std::string path;
      for (int j = 0; j < parts.list_size(); ++j) {
        if (j > 0) path += '/';
        path += std::string(parts.list_string_value_at(j));
      }
      paths.push_back(std::move(path));
    }
    return paths;
  }
  if (root.dict_find_int("length")) return {StringOf(root, "name")};
  if (auto tree = root.dict_find_dict("file tree")) {
    // v2 only: depth first in key order, as the engine lays the files out.
    std::vector<std::string> out;
    auto walk = [&](auto&& self, const lt::bdecode_node& node, const std::string& prefix) -> void {
      for (int i = 0; i < node.dict_size(); ++i) {
        auto [name, child] = node.dict_at(i);
        if (name.empty()) {
          out.push_back(prefix);
          continue;
        }
        if (child.type() != lt::bdecode_node::dict_t) continue;
        self(self, child, prefix.empty() ? std::string(name) : prefix + "/" + std::string(name));
      }
    };
    walk(walk, tree, "");
    return out;
  }
  return {};
}

}  // namespace

std::string ShortHash(const lt::info_hash_t& hashes) {
  if (hashes.has_v1()) return Hex(hashes.v1.data(), hashes.v1.size());
  return Hex(hashes.v2.data(), 20);
}

Result<lt::add_torrent_params> ParseInput(std::string_view input, const std::string& metadata_dir) {
  std::string text(strings::TrimSpace(input));
  if (strings::StartsWithIgnoreCase(text, "magnet:")) {
    // The engine's parser expects the scheme in lower case.
    text.replace(0, 7, "magnet:");
    lt::error_code ec;
    lt::add_torrent_params params = lt::parse_magnet_uri(text, ec);
    if (ec) return Fail(Error::Wrap("Invalid magnet link", Error(ec.message())));
    const lt::info_hash_t& hashes = params.info_hashes;
    bool v1 = hashes.has_v1() && !AllZero(hashes.v1);
    bool v2 = hashes.has_v2() && !AllZero(hashes.v2);
    if (!v1 && !v2) return Fail("Magnet link has no valid torrent hash");
    std::string cache = paths::Join({metadata_dir, ShortHash(hashes) + ".torrent"});
    if (auto info = CachedMetainfo(cache, hashes)) params.ti = std::move(info);
    return params;
  }
  auto data = files::ReadPrefix(text, kMaxTorrentFileBytes);
  if (!data) return Fail(data.error());
  auto info = DecodeMetainfo(*data);
  if (!info) return Fail(Error::Wrap("Invalid .torrent file", info.error()));
  lt::add_torrent_params params;
  params.ti = std::move(*info);
  params.info_hashes = params.ti->info_hashes();
  return params;
}

Result<std::map<std::string, remote::torrent::FileInfo>> FileMap(const lt::torrent_info& info) {
  const lt::file_storage& storage = info.files();
  std::vector<lt::file_index_t> indexes;
  for (lt::file_index_t i : storage.file_range()) {
    if (!storage.pad_file_at(i)) indexes.push_back(i);
  }
  std::vector<std::string> raw = RawPaths(info);
  if (raw.size() != indexes.size()) {
    // Never expected; the engine's own paths without the torrent's folder.
    raw.clear();
    std::string folder = storage.name() + "/";
    for (auto i : indexes) {
      std::string path = storage.file_path(i);
      if (path.starts_with(folder)) path.erase(0, folder.size());
      raw.push_back(std::move(path));
    }
  }

  std::map<std::string, remote::torrent::FileInfo> files;
  for (std::size_t n = 0; n < indexes.size(); ++n) {
    const std::string& path = raw[n];
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) {
      return Fail("Unsupported torrent file path");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
      auto end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      std::string_view part(path.data() + start, end - start);
      if (part.empty() || part == "." || part == "..") return Fail("Unsafe torrent file path");
      start = end + 1;
    }
    auto [it, inserted] = files.emplace(
        "/" + path, remote::torrent::FileInfo{static_cast<int>(indexes[n]), storage.file_size(indexes[n])});
    if (!inserted) return Fail("Duplicate torrent file path");
  }
  return files;
}

Status WriteMetadata(const std::string& path, const lt::add_torrent_params& params) {
  std::vector<char> data;
  try {
    data = lt::write_torrent_file_buf(params, lt::write_flags::allow_missing_piece_layer);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return files::WriteAtomic(path, std::string_view(data.data(), data.size()), 0600, ".torrent-");
}

}  // namespace tovali::swarm
