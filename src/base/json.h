// JSON helpers on nlohmann/json: strict field readers for decoding commands
// and settings, and the encoder used for events and files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tovali::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON text; the error carries the parser's description.
[[nodiscard]] Result<Json> Parse(std::string_view text);

// Strict readers for one key of an object. A missing key or null leaves
// `out` unchanged; a value of another JSON type fails with a description
// naming the key. Integers must be written without a fraction and fit.
[[nodiscard]] Status Read(const Json& object, std::string_view key, std::string& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, bool& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, int& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, std::int64_t& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, std::uint64_t& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, double& out);
[[nodiscard]] Status Read(const Json& object, std::string_view key, std::vector<std::string>& out);

// Compact JSON. Numbers that hold whole values are written without a
// fraction; a number that is not finite cannot be written and fails.
template <typename J>
[[nodiscard]] Result<std::string> Encode(const J& value);

// Two-blank indentation, for files people may read.
template <typename J>
[[nodiscard]] Result<std::string> EncodeIndented(const J& value);

}  // namespace tovali::json
