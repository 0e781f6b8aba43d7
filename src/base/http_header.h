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
  std::string get(std::string_view name) const;
  // The first value of the field, or nothing when absent.
  std::optional<std::string> find(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tovali::http
