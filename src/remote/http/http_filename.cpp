#include "remote/http/http_filename.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tovali::remote {
namespace {

bool IsTspecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTspecial(c);
}

void SkipSpace(std::string_view& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
}

std::string_view TakeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsTokenChar(text[n])) ++n;
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only a
// special character; before anything else it is a literal backslash, as
// browsers send Windows paths unescaped.
std::optional<std::string> TakeValue(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  if (text.front() != '"') {
    auto token = TakeToken(text);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < text.size() && IsTspecial(text[i + 1])) {
      value += text[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value += c;
  }
  return std::nullopt;  // unterminated
}

// charset'language'percent-encoded text, for the two charsets that need no conversion.
std::optional<std::string> DecodeExtended(std::string_view value) {
  auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = strings::AsciiLower(value.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return strings::PercentDecode(value.substr(second + 1));
}

// A value split into numbered pieces (RFC 2231): name*0, name*1, ... each
// plain, or name*0*, name*1*, ... percent-encoded, the first piece carrying
// the charset. Pieces are joined until the first missing number.
std::optional<std::string> JoinedPieces(const std::map<std::string, std::string>& params,
                                         const std::string& name) {
  std::string joined;
  bool found = false;
  for (std::size_t n = 0; n < params.size(); ++n) {
    const std::string plain = name + "*" + std::to_string(n);
    if (auto it = params.find(plain); it != params.end()) {
      joined += it->second;
      found = true;
      continue;
    }
    auto it = params.find(plain + "*");
    if (it == params.end()) break;
    auto piece = n == 0 ? DecodeExtended(it->second) : strings::PercentDecode(it->second);
    if (!piece) return std::nullopt;
    joined += *piece;
    found = true;
  }
  if (!found) return std::nullopt;
  return joined;
}

}  // namespace

std::optional<std::string> DispositionFilename(std::string_view header) {
  std::string_view rest = header;
  // The disposition type: a token, optionally "type/subtype".
  auto semicolon = rest.find(';');
  std::string_view base = rest.substr(0, semicolon);
  rest.remove_prefix(base.size());
  while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.remove_suffix(1);
  SkipSpace(base);
  auto kind = TakeToken(base);
  if (kind.empty()) return std::nullopt;
  if (!base.empty()) {
    if (base.front() != '/') return std::nullopt;
    base.remove_prefix(1);
    if (TakeToken(base).empty() || !base.empty()) return std::nullopt;
  }

  std::map<std::string, std::string> params;
  for (int guard = 0; guard < 1000; ++guard) {
    SkipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    if (rest.empty()) break;  // trailing semicolon
    std::string key = strings::AsciiLower(TakeToken(rest));
    if (key.empty()) return std::nullopt;
    SkipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    SkipSpace(rest);
    auto value = TakeValue(rest);
    if (!value) return std::nullopt;
    if (params.contains(key)) return std::nullopt;  // duplicate parameter
    params[key] = *value;
  }

  std::optional<std::string> name;
  if (auto it = params.find("filename*"); it != params.end()) name = DecodeExtended(it->second);
  if (!name) name = JoinedPieces(params, "filename");
  if (!name) {
    if (auto it = params.find("filename"); it != params.end()) name = it->second;
  }
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string VideoName(std::string_view candidate) {
  std::string name(candidate);
  std::replace(name.begin(), name.end(), '\\', '/');
  name = PathBase(name);
  std::erase_if(name, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
  if (name.empty() || name == "/" || name == "." || name == "..") return "HTTP video";
  return name;
}

}  // namespace tovali::remote
