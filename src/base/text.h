// Text helpers for protocol and file-name work: ASCII case, integers and
// percent-decoding, all independent of the locale and none of them throwing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::strings {

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Without leading and trailing blanks, tabs and line ends.
std::string_view TrimSpace(std::string_view text);

// The whole text as a decimal integer with an optional "-"; nothing when it
// is empty, holds anything else or does not fit.
std::optional<std::int64_t> ParseInt(std::string_view text);
// The whole text as decimal digits only (no sign, no blanks), as protocols
// write counts, sizes and ports; nothing when it does not fit.
std::optional<std::uint64_t> ParseDigits(std::string_view text);

// The number with exactly `decimals` digits after the point, as printf's
// "%.Nf" writes it ("12.500000" for 12.5 and 6).
std::string Fixed(double value, int decimals);

// "%xx" escapes decoded; nothing when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);
// The same, keeping a "%" that starts no escape as it is.
std::string PercentDecodeLenient(std::string_view text);

}  // namespace tovali::strings
