/*
 * Checks that an error carries a kind, an optional typed payload and a text, and that wrapping
 * changes only the text. One test looks through two nested wraps, the other runs a table of
 * ready-made and errno-based errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovali {
namespace {

struct Payload {
  std::string host;
};

TEST(Error, WrapPrintsPrefixAndKeepsInnerKindAndPayload) {
  Error inner = Error::WithPayload("Host key not trusted", Payload{"example"});
  // Each wrap puts its prefix and ": " before the text so far, so the outermost message comes
  // first in `twice`.
  Error once = Error::Wrap("Could not connect", inner);
  Error twice = Error::Wrap("Could not open torrent", once);
  EXPECT_EQ(twice.Text(), "Could not open torrent: Could not connect: Host key not trusted");
  ASSERT_NE(twice.As<Payload>(), nullptr);
  EXPECT_EQ(twice.As<Payload>()->host, "example");
  // Asking for a type other than the stored one gives null, so a caller can probe for a payload.
  EXPECT_EQ(twice.As<int>(), nullptr);

  Error canceled = Error::Wrap("Download incomplete at x", errors::Canceled());
  EXPECT_TRUE(canceled.IsCanceled());
  EXPECT_FALSE(canceled.IsEof());
  EXPECT_FALSE(Error("plain").IsCanceled());
}

TEST(Error, Kinds) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string text;
  };
  // Given an operation and a path, FromErrno puts "open /x: " before the system's message; given
  // the errno alone, as for EEXIST, the text is just that message.
  for (const auto& c : std::vector<Case>{
           {errors::Canceled(), ErrorKind::kCanceled, "context canceled"},
           {errors::DeadlineExceeded(), ErrorKind::kDeadlineExceeded, "context deadline exceeded"},
           {errors::Eof(), ErrorKind::kEof, "EOF"},
           {errors::UnexpectedEof(), ErrorKind::kUnexpectedEof, "unexpected EOF"},
           {errors::FromErrno(ENOENT, "open", "/x"), ErrorKind::kNotExist,
            "open /x: No such file or directory"},
           {errors::FromErrno(EEXIST), ErrorKind::kExists, "File exists"},
           {errors::FromErrno(EACCES, "open", "/y"), ErrorKind::kPermissionDenied, "open /y: Permission denied"},
       }) {
    EXPECT_EQ(c.error.Kind(), c.kind) << c.text;
    EXPECT_TRUE(c.error.Is(c.kind));
    EXPECT_EQ(c.error.Text(), c.text);
  }
}

}  // namespace
}  // namespace tovali
