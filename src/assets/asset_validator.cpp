/*
 * Computes a response's entity tag from its bytes and tests an If-None-Match header value against
 * it, entry by entry.
 */
#include "assets/asset_validator.h"

#include <cstdint>
#include <cstdio>

namespace vz::assets {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string entity_tag(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : bytes) {
    // Each byte is XORed into the running value, which is then multiplied, wrapping modulo 2^64.
    h ^= c;
    h *= 1099511628211ULL;
  }
  char text[19];
  // The digest is zero-padded to 16 hex digits, so with its quotes every tag is 18 characters.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return "\"" + std::string(text, 16) + "\"";
}

bool none_match_names(std::string_view header, std::string_view tag) {
  if (trimmed(header) == "*") return true;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view entry = trimmed(header.substr(0, comma));
    // The weak prefix is dropped and the rest, quotes included, must equal the tag exactly; an
    // entry left by a doubled comma is empty and never matches.
    if (entry.starts_with("W/")) entry.remove_prefix(2);
    if (!entry.empty() && entry == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace vz::assets
