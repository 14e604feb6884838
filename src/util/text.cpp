/*
 * Checks, repairs, decodes and trims UTF-8 text. utf8_seq is the one validator underneath all of
 * it: it takes only shortest-form sequences of scalar values, so overlong forms, surrogates and
 * values past U+10FFFF fail, and on failure it reports how many bytes the ill-formed part covers.
 * is_valid_utf8 and utf8_lossy walk a text sequence by sequence with it, and decode_at builds on
 * it so that trim_unicode_ws steps over whole code points.
 */
#include "util/text.h"

#include <cstdint>

namespace vz::util {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed. On 0, *bad is set to the
// length of the maximal ill-formed subpart (at least 1).
size_t utf8_seq(std::string_view s, size_t i, size_t* bad) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 needs A0..BF after it, or the sequence would be an overlong form of a point below U+0800;
    // ED needs 80..9F, or it would encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 needs 90..BF so the point is at least U+10000; F4 needs 80..8F so it stays at or below
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text: the k bytes seen form the ill-formed part, so E2
    // 82 at the end gives bad = 2.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const uint8_t x = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point at s[i] (which must be well-formed) and its length.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  size_t bad = 0;
  *len = utf8_seq(s, i, &bad);
  // A value above every code point, which is_white_space never matches.
  if (*len == 0) return 0xFFFFFFFF;
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  switch (*len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  // Exactly the code points of Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    const size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t bad = 0;
    const size_t n = utf8_seq(bytes, i, &bad);
    if (n == 0) {
      // Each maximal ill-formed part becomes one U+FFFD and is skipped whole: E2 82 41 gives the
      // replacement, then "A".
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_ws(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    const char32_t c = decode_at(text, start, &len);
    if (len == 0 || !is_white_space(c)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    // Steps back over at most three continuation bytes, the most a sequence has; the decode below
    // checks that the sequence found ends exactly at end.
    while (k > start && (static_cast<uint8_t>(text[k]) & 0xC0) == 0x80 && end - k < 4)
      --k;
    size_t len = 0;
    const char32_t c = decode_at(text, k, &len);
    if (len == 0 || k + len != end || !is_white_space(c)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii_ws(std::string_view text) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t a = 0, b = text.size();
  while (a < b && ws(text[a]))
    ++a;
  while (b > a && ws(text[b - 1]))
    --b;
  return text.substr(a, b - a);
}

}  // namespace vz::util
