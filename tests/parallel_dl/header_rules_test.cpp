/*
 * Checks the pure helpers the downloader relies on. They cover how a Content-Length text is
 * parsed, which Accept-Ranges values allow ranged requests, and how a size is split into
 * contiguous segments with a clamped count.
 */
#include "parallel_dl/header_rules.h"

#include <gtest/gtest.h>

#include "parallel_dl/segments.h"

namespace vz::parallel_dl {
namespace {

TEST(HeaderRules, ContentLength) {
  // Accepted forms are one optional leading plus and leading zeros, up to exactly UINT64_MAX. One
  // past UINT64_MAX overflows to nullopt, and signs, spaces, hex, exponents and non-ASCII digits
  // are rejected.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"2000000", 2000000},
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"5 ", std::nullopt},
      {"5 5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parse_content_length(text), want) << text;
}

TEST(HeaderRules, AcceptRanges) {
  // The token bytes must appear exactly and in lower case as a comma-separated item. A leading tab
  // is tolerated, but a stray high byte or an inner space is not.
  const std::pair<const char*, bool> cases[] = {
      {"bytes", true},      {"bytes, other", true}, {"other,bytes", true}, {"\tbytes", true},
      {"Bytes", false},     {"BYTES", false},       {"none", false},       {"", false},
      {"bytes\x80", false}, {"by tes", false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(accepts_byte_ranges(text), want) << text;
}

TEST(Segments, SplitCoversTheSizeContiguously) {
  const auto s = split_segments(2'000'001, 4);
  ASSERT_EQ(s.size(), 4u);
  // The chunk is 2,000,001 / 4 rounded up, which is 500,001. Ends are exclusive and the last
  // segment stops at the size, so it holds 499,998 bytes.
  const uint64_t want[][2] = {
      {0, 500'001}, {500'001, 1'000'002}, {1'000'002, 1'500'003}, {1'500'003, 2'000'001}};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].index, i);
    EXPECT_EQ(s[i].start, want[i][0]);
    EXPECT_EQ(s[i].end, want[i][1]);
  }
  // A count of zero becomes one, and anything above eight is capped at eight.
  EXPECT_EQ(clamp_segment_count(0), 1u);
  EXPECT_EQ(clamp_segment_count(9), 8u);
  EXPECT_EQ(clamp_segment_count(8), 8u);
}

}  // namespace
}  // namespace vz::parallel_dl
