/*
 * Byte-wise text helpers built on a few small character functions. Both percent decoders share one
 * escape reader and differ only in what they do when it finds no valid escape. The integer parsers
 * accept a text only if the whole of it was consumed.
 */
#include "base/text.h"

#include <charconv>
#include <cstdio>

namespace tovali::strings {
namespace {

// Only A to Z change; the bytes of a UTF-8 multi-byte character pass through untouched.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decodes the escape at text[i] ("%xx"), or -1 when there is none.
int EscapeAt(std::string_view text, std::size_t i) {
  // `i` must be a valid index. Both digits must lie inside the text, so "%4" at its end is no
  // escape.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
  // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's characters and must not outlive them.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "12x" yields 12 without an error, and
  // only the comparison with the end rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ParseDigits(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int value = EscapeAt(text, i);
    if (value < 0) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop steps over the "%". Output is not decoded again, so "%2541"
    // gives "%41".
    i += 2;
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = EscapeAt(text, i);
    if (value < 0) {
      // Only the "%" is kept here, and the characters after it are looked at afresh: "%%41" gives
      // "%A".
      out += text[i];
      continue;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  // The `*` takes its precision from `decimals`, which therefore comes before `value`.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace tovali::strings
