// The Content-Range of a partial answer, read from what a server sent.
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "remote/http/http_file.h"

namespace tovali::remote {
namespace {

// An answer that carries only header fields.
class Answer final : public http::Response {
 public:
  Answer(std::string range, std::optional<std::string> length) : range_(std::move(range)), length_(std::move(length)) {}
  int StatusCode() const override { return 206; }
  const std::string& Url() const override { return url_; }
  std::optional<std::string> Header(std::string_view name) const override {
    if (name == "Content-Range") return range_;
    if (name == "Content-Length") return length_;
    return std::nullopt;
  }
  std::optional<std::int64_t> ContentLength() const override {
    if (!length_) return std::nullopt;
    return strings::ParseInt(*length_);
  }
  Result<std::size_t> Read(std::span<char>) override { return Fail(errors::Eof()); }

 private:
  std::string url_ = "http://127.0.0.1/v.mp4";
  std::string range_;
  std::optional<std::string> length_;
};

TEST(ContentRange, OnlyAWholeConsistentRangeIsTaken) {
  struct Case {
    std::string range;
    std::optional<std::string> length;
    bool valid;
  };
  const Case cases[] = {
      {"bytes 0-99/1000", "100", true},
      {"bytes 900-999/1000", std::nullopt, true},
      {"bytes 0-99/1000", "99", false},  // the length disagrees
      {"bytes 0-999/1000", "1000", true},
      {"bytes 0-1000/1000", std::nullopt, false},
      {"bytes 10-5/1000", std::nullopt, false},
      {"bytes -1-5/1000", std::nullopt, false},
      {"bytes 0-99/*", std::nullopt, false},
      {"bytes */1000", std::nullopt, false},
      {"items 0-99/1000", std::nullopt, false},
      {"bytes 0-99999999999999999999/99999999999999999999", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseContentRange(Answer(c.range, c.length)).has_value(), c.valid) << c.range;
  }
}

// Random answers built from the header's pieces: a range that is taken
// always lies inside the file.
TEST(ContentRange, RandomAnswersNeverThrowAndStayInsideTheFile) {
  const std::vector<std::string> pieces = {"bytes ", "-", "/", "*", "0", "1", "99", " ",
                                           "9223372036854775807", "18446744073709551616", "x", "+"};
  std::mt19937 random(42);
  for (int i = 0; i < 20000; ++i) {
    std::string range;
    for (int p = static_cast<int>(random() % 8); p >= 0; --p) range += pieces[random() % pieces.size()];
    Result<ContentRange> parsed = Fail("not read");
    ASSERT_NO_THROW(parsed = ParseContentRange(Answer(range, std::nullopt))) << range;
    if (!parsed) continue;
    EXPECT_LE(0, parsed->first) << range;
    EXPECT_LE(parsed->first, parsed->last) << range;
    EXPECT_LT(parsed->last, parsed->total) << range;
  }
}

}  // namespace
}  // namespace tovali::remote
