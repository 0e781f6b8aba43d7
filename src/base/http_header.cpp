/*
 * Keeps fields in a flat list scanned from the front, so repeated names stay separate entries and
 * lookups return the earliest.
 */
#include "base/http_header.h"

#include <algorithm>

#include "base/text.h"

namespace tovali::http {

std::string Header::Get(std::string_view name) const { return Find(name).value_or(""); }

std::optional<std::string> Header::Find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (strings::EqualsIgnoreCase(field, name)) return value;
  }
  return std::nullopt;
}

bool Header::Has(std::string_view name) const { return Find(name).has_value(); }

// The field moves to the end: setting "a" on A, B, A leaves B, a, with the new spelling of the
// name.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return strings::EqualsIgnoreCase(field.first, name); });
}

}  // namespace tovali::http
