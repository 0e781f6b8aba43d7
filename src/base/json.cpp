/*
 * Field readers share one path: Find looks the key up, the reader checks the stored JSON type, and
 * the output is assigned only once the value has passed. A mismatch goes through TypeError, so
 * failures name the key and the type found. Encoding runs the other way: EncodeWith copies the
 * value, Normalise rewrites or rejects the copy's numbers, and the result is dumped as text. Parse
 * turns the library's exceptions into a failed Result.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

namespace tovali::json {
namespace {

Error TypeError(std::string_view key, std::string_view wanted, const Json& value) {
  return Error("json: cannot read \"" + std::string(key) + "\": expected " +
               std::string(wanted) + ", got " + std::string(value.type_name()));
}

// Looks the key up; nullptr when missing or null (both leave the field alone).
const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // Null is treated like a missing key here, so a reader that must tell them apart has to look at
  // the object again, as the string list reader does.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Rewrites numbers in place, descending through arrays and objects, and stops at the first one
// that cannot be written. Integers, strings, booleans and null pass untouched.
template <typename J>
Status Normalise(J& value) {
  if (value.is_number_float()) {
    double number = value.template get<double>();
    if (!std::isfinite(number)) return Fail("json: unsupported value: " + std::to_string(number));
    // Whole numbers are written like integers ("10", not "10.0").
    if (number == std::trunc(number) && std::fabs(number) < 9.2e18) {
      // The bound in the condition lies just under 2^63 (about 9.223e18), so this cast cannot
      // overflow. 10.0 becomes 10, while 2.5 and 1e19 stay floating point.
      value = static_cast<std::int64_t>(number);
    }
    return {};
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) {
      if (auto status = Normalise(item); !status) return status;
    }
  }
  return {};
}

template <typename J>
Result<std::string> EncodeWith(const J& value, int indent) {
  // Normalise edits in place, so it works on a copy and the caller's value keeps its floats.
  J copy = value;
  if (auto status = Normalise(copy); !status) return Fail(status.error());
  // Invalid UTF-8 in a string is replaced by U+FFFD; the library's default handler would throw
  // instead.
  return copy.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(std::string(e.what()));
  }
}

Status Read(const Json& object, std::string_view key, std::string& out) {
  const Json* value = Find(object, key);
  if (!value) return {};
  if (!value->is_string()) return Fail(TypeError(key, "string", *value));
  out = value->get<std::string>();
  return {};
}

Status Read(const Json& object, std::string_view key, bool& out) {
  const Json* value = Find(object, key);
  if (!value) return {};
  if (!value->is_boolean()) return Fail(TypeError(key, "boolean", *value));
  out = value->get<bool>();
  return {};
}

Status Read(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = Find(object, key);
  if (!value) return {};
  // The parser stores non-negative integers as unsigned and negative ones as signed: -5 is read
  // here, 5 by the next branch. 9223372036854775808 is one above the maximum and fails, as does
  // 5.0, a float.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return {};
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return {};
  }
  return Fail(TypeError(key, "integer", *value));
}

Status Read(const Json& object, std::string_view key, int& out) {
  // Starting from the current value means a missing key passes the range check and writes the same
  // number back.
  std::int64_t wide = out;
  if (auto status = Read(object, key, wide); !status) return status;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    // Find cannot return nullptr here: wide leaves the int range only when a value was read, for
    // example 3000000000.
    return Fail(TypeError(key, "integer", *Find(object, key)));
  }
  out = static_cast<int>(wide);
  return {};
}

Status Read(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* value = Find(object, key);
  if (!value) return {};
  if (!value->is_number_unsigned()) return Fail(TypeError(key, "non-negative integer", *value));
  out = value->get<std::uint64_t>();
  return {};
}

Status Read(const Json& object, std::string_view key, double& out) {
  const Json* value = Find(object, key);
  if (!value) return {};
  // Integers are accepted too, so 3 reads as 3.0.
  if (!value->is_number()) return Fail(TypeError(key, "number", *value));
  out = value->get<double>();
  return {};
}

Status Read(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* value = Find(object, key);
  if (!value) {
    if (object.is_object() && object.contains(key)) out.clear();  // null is an empty list
    return {};
  }
  if (!value->is_array()) return Fail(TypeError(key, "list of strings", *value));
  // Collected aside so that a bad element leaves the caller's list as it was. The error then
  // reports the element's type: ["a", 1] gives "got number".
  std::vector<std::string> items;
  for (const auto& item : *value) {
    if (!item.is_string()) return Fail(TypeError(key, "list of strings", item));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

template <typename J>
Result<std::string> Encode(const J& value) {
  return EncodeWith(value, -1);
}

template <typename J>
Result<std::string> EncodeIndented(const J& value) {
  return EncodeWith(value, 2);
}

// The template bodies live in this file, so each JSON type callers encode needs its instantiation
// here, or linking fails.
template Result<std::string> Encode<Json>(const Json&);
template Result<std::string> Encode<OrderedJson>(const OrderedJson&);
template Result<std::string> EncodeIndented<Json>(const Json&);
template Result<std::string> EncodeIndented<OrderedJson>(const OrderedJson&);

}  // namespace tovali::json
