/*
 * Checks the helpers in util/text.h. utf8_lossy replaces each invalid subpart with U+FFFD (EF BF
 * BD), and is_valid_utf8 holds exactly when that leaves the input unchanged. iequals_ascii folds
 * only ASCII letters, and trim_unicode_ws strips Unicode white space from both ends and nothing
 * else.
 */
#include <gtest/gtest.h>

#include "util/text.h"

namespace vz::test {
namespace {

TEST(Text, LossyDecodingReplacesEachBadSubpart) {
  struct Case {
    std::string in, out;
  };
  // A truncated sequence whose prefix is valid becomes one replacement. A lead byte that can never
  // begin a valid sequence (C0), or a second byte outside the range its lead allows (ED with A0,
  // F4 with 90), is replaced byte by byte, giving 2, 3 and 4 replacements.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},  // 中
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // stray byte
      {"\xE4\xB8", "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.in), c.out);
    // Valid exactly when lossy decoding changes nothing, which is true here only for the first two
    // cases.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Content-Length", "content-length", true},
      {"HTTPS://", "https://", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the bit that case folds letters
      {"@", "`", false},
      {"Ã", "Ã¤", false},  // Ä and ä: outside ASCII nothing is folded
      {"vovezaraza-server", "VOVEZARAZA-SERVER", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Each pair is compared in both orders, so the result must not depend on argument order.
    EXPECT_EQ(util::iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(util::trim_unicode_ws(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(util::trim_unicode_ws("\xE3\x80\x80"
                                  "abc"
                                  "\xC2\xA0"),
            "abc");  // U+3000, U+00A0
  EXPECT_EQ(util::trim_unicode_ws("\xEF\xBB\xBF"
                                  "abc"),
            "\xEF\xBB\xBF"
            "abc");  // BOM stays
  EXPECT_EQ(util::trim_unicode_ws("\xE2\x80\x8B"
                                  "a"),
            "\xE2\x80\x8B"
            "a");  // ZWSP is not one
  EXPECT_EQ(util::trim_unicode_ws("   "), "");
  // The invalid byte 0xFF is kept rather than treated as white space; only the trailing space is
  // removed.
  EXPECT_EQ(util::trim_unicode_ws("a\xFF "), "a\xFF");
}

}  // namespace
}  // namespace vz::test
