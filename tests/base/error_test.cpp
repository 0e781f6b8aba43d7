#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovali {
namespace {

struct Payload {
  std::string host;
};

TEST(Error, WrapPrintsPrefixAndKeepsInnerKindAndPayload) {
  Error inner = Error::with_payload("Host key not trusted", Payload{"example"});
  Error once = Error::wrap("Could not connect", inner);
  Error twice = Error::wrap("Could not open torrent", once);
  EXPECT_EQ(twice.text(), "Could not open torrent: Could not connect: Host key not trusted");
  ASSERT_NE(twice.as<Payload>(), nullptr);
  EXPECT_EQ(twice.as<Payload>()->host, "example");
  EXPECT_EQ(twice.as<int>(), nullptr);

  Error canceled = Error::wrap("Download incomplete at x", errors::canceled());
  EXPECT_TRUE(canceled.is_canceled());
  EXPECT_FALSE(canceled.is_eof());
  EXPECT_FALSE(Error("plain").is_canceled());
}

TEST(Error, Kinds) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {errors::canceled(), ErrorKind::canceled, "context canceled"},
           {errors::deadline_exceeded(), ErrorKind::deadline_exceeded, "context deadline exceeded"},
           {errors::eof(), ErrorKind::eof, "EOF"},
           {errors::unexpected_eof(), ErrorKind::unexpected_eof, "unexpected EOF"},
           {errors::from_errno(ENOENT, "open", "/x"), ErrorKind::not_exist,
            "open /x: No such file or directory"},
           {errors::from_errno(EEXIST), ErrorKind::exists, "File exists"},
           {errors::from_errno(EACCES, "open", "/y"), ErrorKind::permission_denied, "open /y: Permission denied"},
       }) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_TRUE(c.error.is(c.kind));
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace tovali
