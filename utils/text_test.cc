/*
 * Tests Quote's escapes, the strict and replacing UTF-8 modes on the same inputs, trimming, and
 * decimal and hex digit handling.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

#include <string>

namespace siteagent::utils {
namespace {

TEST(QuoteTest, EscapesLikeTheManagementServer) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("config.yml"), R"("config.yml")");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")");
  EXPECT_EQ(Quote(std::string("\0\x1f\x7f", 3)), R"("\x00\x1f\x7f")");
  EXPECT_EQ(Quote("b\xC3\xBC" "cher"), "\"b\xC3\xBC" "cher\"");  // printable UTF-8 kept
  // DecodeRune rejects both bytes, so each gets its own \x escape.
  EXPECT_EQ(Quote("\xff\xC3"), R"("\xff\xc3")");                   // not UTF-8
  EXPECT_EQ(Quote("\xC2\x85"), R"("\u0085")");                     // C1 control
  EXPECT_EQ(Quote("\xE2\x80\xAE"), R"("\u202e")");                 // right-to-left override
  EXPECT_EQ(Quote("\xC2\xA0"), R"("\u00a0")");                     // no-break space
  EXPECT_EQ(Quote("\xF3\xA0\x80\x81"), R"("\U000e0001")");          // language tag
}

TEST(Utf8Test, StrictAndReplacingModes) {
  struct Case {
    std::string in;
    bool valid;
    std::string replaced;
  };
  // The last four rows put bad or multi-byte sequences just past, inside and at the end of the
  // eight-byte words that ValidUtf8 skips, so both its word path and its byte path run.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},                              // stray byte
      {"\xC3", false, "\xEF\xBF\xBD"},                                         // cut short
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF

      // Past, inside and at the end of eight-byte runs of ASCII.
      {"12345678\xFF", false, "12345678\xEF\xBF\xBD"},
      {"1234567\xFF" "abcdefgh", false, "1234567\xEF\xBF\xBD" "abcdefgh"},
      {"1234567\xC3\xA9" "abcdefg", true, "1234567\xC3\xA9" "abcdefg"},
      {"abcdefghijklmno\xC3", false, "abcdefghijklmno\xEF\xBF\xBD"},
  };
  // Every case runs in both modes, and the last check holds that the replacing mode always yields
  // text the strict mode accepts.
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.replaced) << Quote(c.in);
    EXPECT_TRUE(ValidUtf8(ReplaceInvalidUtf8(c.in))) << Quote(c.in);
  }
  char32_t rune = 0;
  // The trailing "!" is not decoded: only the length of the first sequence comes back.
  EXPECT_EQ(DecodeRune("\xE2\x82\xAC!", &rune), 3u);
  EXPECT_EQ(rune, U'\u20AC');
}

TEST(TrimTest, SpaceAndBlanks) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n "), "a b");
  EXPECT_EQ(TrimSpace(" \n"), "");
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  // TrimBlanks leaves \r and \n in place, which TrimSpace would strip.
  EXPECT_EQ(TrimBlanks(" a\r\n"), "a\r\n");
}

TEST(DigitsTest, DecimalAndHex) {
  EXPECT_TRUE(IsDigits("0123456789"));
  // Signs, blanks and non-ASCII bytes all fail IsDigits, and so does the empty string.
  for (std::string_view bad : {"", " 1", "1 ", "+1", "-1", "1a", "\xd9\xa1"}) EXPECT_FALSE(IsDigits(bad)) << bad;
  EXPECT_EQ(ParseDigits("007"), 7u);
  // UINT64_MAX parses; one more overflows and gives nothing.
  EXPECT_EQ(ParseDigits("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDigits("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseDigits("-1"), std::nullopt);
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  EXPECT_TRUE(IsHexDigit('B'));
  EXPECT_FALSE(IsHexDigit('G'));
}

}  // namespace
}  // namespace siteagent::utils
