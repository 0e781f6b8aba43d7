#include "base/http_header.h"

#include <algorithm>

#include "base/text.h"

namespace tovali::http {

std::string Header::get(std::string_view name) const { return find(name).value_or(""); }

std::optional<std::string> Header::find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (strings::EqualsIgnoreCase(field, name)) return value;
  }
  return std::nullopt;
}

bool Header::has(std::string_view name) const { return find(name).has_value(); }

void Header::set(std::string_view name, std::string value) {
  del(name);
  add(name, std::move(value));
}

void Header::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return strings::EqualsIgnoreCase(field.first, name); });
}

}  // namespace tovali::http
