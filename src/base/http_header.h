// Header fields of an HTTP request or response, shared by the servers and
// the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovali::http {

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of the field, or nothing when absent.
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tovali::http
