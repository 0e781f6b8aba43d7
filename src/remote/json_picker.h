// Reading JSON that a server sent without building its tree: a subclass
// picks out the few values it needs as the parser passes them, and nesting
// deeper than any answer we read needs ends the parse. Memory so stays
// bounded by what is kept, never by what the server chose to send.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tovali::remote {

// One value that is neither an object nor a list, as the parser hands it over.
struct JsonScalar {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string* text = nullptr;  // the parser's buffer; may be moved from

  // Strict conversions in the manner of json::Read: null leaves `out` as it
  // is, any other kind of value than the one asked for fails.
  [[nodiscard]] bool Read(std::string& out) const;
  [[nodiscard]] bool Read(bool& out) const;
  [[nodiscard]] bool Read(std::int64_t& out) const;
  [[nodiscard]] bool Read(std::uint64_t& out) const;
};

class JsonPicker : public nlohmann::json_sax<json::Json> {
 public:
  // Deeper than this, a document is refused; no answer we read comes near it.
  static constexpr int kMaxDepth = 32;

  // Runs the parser over `input` (a string view or a stream); false when the
  // text is no JSON, nests too deep, or a hook refused it.
  [[nodiscard]] bool Parse(std::string_view input);
  [[nodiscard]] bool Parse(std::istream& input);

 protected:
  // Called with the depth of the container or value: the document's own
  // value is at depth 0, the members of a top-level object at depth 1. A
  // hook returns false to refuse the document.
  virtual bool Open(int depth, bool object) = 0;
  virtual bool Close(int depth, bool object) = 0;
  virtual bool Key(int depth, std::string& key) = 0;
  virtual bool Value(int depth, const JsonScalar& value) = 0;

 private:
  bool Scalar(JsonScalar value);

  bool null() final;
  bool boolean(bool value) final;
  bool number_integer(number_integer_t value) final;
  bool number_unsigned(number_unsigned_t value) final;
  bool number_float(number_float_t value, const string_t& text) final;
  bool string(string_t& value) final;
  bool binary(binary_t& value) final;
  bool start_object(std::size_t elements) final;
  bool key(string_t& value) final;
  bool end_object() final;
  bool start_array(std::size_t elements) final;
  bool end_array() final;
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) final;

  int depth_ = 0;  // containers open around the next value
};

}  // namespace tovali::remote
