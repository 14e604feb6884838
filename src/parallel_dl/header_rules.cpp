/*
 * Checks and parses the raw Content-Length and Accept-Ranges values that the size probe reads. Any
 * value with control or non-ASCII bytes is rejected before it is parsed.
 */
#include "parallel_dl/header_rules.h"

#include <limits>

namespace vz::parallel_dl {

bool is_header_text(std::string_view value) {
  for (const unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // An empty value, or a lone "+", is not a length.
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The test runs before the multiply, so n * 10 + digit never wraps: "18446744073709551615"
    // parses, but "18446744073709551616" is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool accepts_byte_ranges(std::string_view value) {
  return is_header_text(value) && value.find("bytes") != std::string_view::npos;
}

}  // namespace vz::parallel_dl
