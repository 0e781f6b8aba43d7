#include "remote/json_picker.h"

#include <limits>

namespace tovali::remote {

bool JsonScalar::Read(std::string& out) const {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kString) return false;
  out = std::move(*text);
  return true;
}

bool JsonScalar::Read(bool& out) const {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kBool) return false;
  out = boolean;
  return true;
}

bool JsonScalar::Read(std::int64_t& out) const {
  if (kind == Kind::kNull) return true;
  if (kind == Kind::kInteger) {
    out = integer;
    return true;
  }
  if (kind == Kind::kUnsigned && unsigned_integer <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(unsigned_integer);
    return true;
  }
  return false;
}

bool JsonScalar::Read(std::uint64_t& out) const {
  if (kind == Kind::kNull) return true;
  if (kind != Kind::kUnsigned) return false;
  out = unsigned_integer;
  return true;
}

bool JsonPicker::Parse(std::string_view input) {
  depth_ = 0;
  try {
    return json::Json::sax_parse(input, static_cast<nlohmann::json_sax<json::Json>*>(this));
  } catch (const json::Json::exception&) {
    return false;
  }
}

bool JsonPicker::Parse(std::istream& input) {
  depth_ = 0;
  try {
    return json::Json::sax_parse(input, static_cast<nlohmann::json_sax<json::Json>*>(this));
  } catch (const json::Json::exception&) {
    return false;
  }
}

bool JsonPicker::Scalar(JsonScalar value) { return Value(depth_, value); }

bool JsonPicker::null() { return Scalar({}); }

bool JsonPicker::boolean(bool value) {
  JsonScalar scalar;
  scalar.kind = JsonScalar::Kind::kBool;
  scalar.boolean = value;
  return Scalar(scalar);
}

bool JsonPicker::number_integer(number_integer_t value) {
  JsonScalar scalar;
  scalar.kind = JsonScalar::Kind::kInteger;
  scalar.integer = value;
  return Scalar(scalar);
}

bool JsonPicker::number_unsigned(number_unsigned_t value) {
  JsonScalar scalar;
  scalar.kind = JsonScalar::Kind::kUnsigned;
  scalar.unsigned_integer = value;
  return Scalar(scalar);
}

bool JsonPicker::number_float(number_float_t, const string_t&) {
  JsonScalar scalar;
  scalar.kind = JsonScalar::Kind::kFloat;
  return Scalar(scalar);
}

bool JsonPicker::string(string_t& value) {
  JsonScalar scalar;
  scalar.kind = JsonScalar::Kind::kString;
  scalar.text = &value;
  return Scalar(scalar);
}

bool JsonPicker::binary(binary_t&) { return false; }  // JSON text has none

bool JsonPicker::start_object(std::size_t) {
  if (depth_ >= kMaxDepth) return false;
  return Open(depth_++, true);
}

bool JsonPicker::key(string_t& value) { return Key(depth_, value); }

bool JsonPicker::end_object() { return Close(--depth_, true); }

bool JsonPicker::start_array(std::size_t) {
  if (depth_ >= kMaxDepth) return false;
  return Open(depth_++, false);
}

bool JsonPicker::end_array() { return Close(--depth_, false); }

bool JsonPicker::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
  return false;
}

}  // namespace tovali::remote
