/*
 * Pins down the text helpers with literal inputs: ASCII case and trimming, strict integer parsing
 * and percent decoding. The parsers and the strict decoder give an empty optional for bad input,
 * never a partial value, while the lenient decoder keeps what it cannot decode.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tovali::strings {
namespace {

TEST(Text, CaseOnlyForAscii) {
  EXPECT_EQ(AsciiLower("MiXeD.MP4 Ä"), "mixed.mp4 Ä");
  EXPECT_EQ(AsciiUpper("sftp"), "SFTP");
  EXPECT_TRUE(EqualsIgnoreCase("Content-Range", "content-RANGE"));
  EXPECT_FALSE(EqualsIgnoreCase("Range", "Ranges"));
  EXPECT_TRUE(StartsWithIgnoreCase("MAGNET:?xt", "magnet:"));
  EXPECT_FALSE(StartsWithIgnoreCase("mag", "magnet:"));
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Text, IntegersWholeOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> signed_value;
    std::optional<std::uint64_t> digits;
  };
  // 9223372036854775807 is the largest signed 64-bit value; one more fits only the unsigned
  // parser, and the 23-digit number overflows both. A minus sign is accepted only by the signed
  // parser, a plus sign by neither.
  const Case cases[] = {
      {"0", 0, 0u},
      {"42", 42, 42u},
      {"-7", -7, std::nullopt},
      {"+7", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt(c.text), c.signed_value) << c.text;
    EXPECT_EQ(ParseDigits(c.text), c.digits) << c.text;
  }
}

TEST(Text, PercentDecoding) {
  EXPECT_EQ(PercentDecode("a%20b%2Fc%c3%a9"), "a b/c\xc3\xa9");
  for (auto bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
  EXPECT_EQ(PercentDecodeLenient("100%25 of 50% %4"), "100% of 50% %4");
  // The explicit length keeps the trailing NUL in the expected string.
  EXPECT_EQ(PercentDecodeLenient("nul%00"), std::string("nul\0", 4));
}

}  // namespace
}  // namespace tovali::strings
