/*
 * Parses strict semantic versions and orders them by precedence. parse_semantic_version works from
 * the right: it cuts off build metadata after the first '+', then the pre-release after the first
 * '-' of what remains, and requires exactly three dot-separated numbers in the rest. The small
 * helpers split on dots and validate identifiers. compare_semantic_versions compares the three
 * numbers first, then the pre-release lists one identifier at a time through compare_identifier.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace vz::update {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // The leading-zero test refuses "01" but keeps "0"; from_chars then refuses a value past 64
  // bits, e.g. "18446744073709551616", with a range error.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one part. "" gives one empty part and "1..2" gives "1", "", "2", so empty
// identifiers reach valid_identifiers and are refused there.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// numeric_rule is set only for the pre-release, so a build identifier such as "007" passes while
// the pre-release identifier "007" is refused.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id)) return false;
  }
  return true;
}

// Numeric identifiers may exceed 64 bits; without leading zeros the longer one is the larger.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Both sides are numeric. Different lengths decide by length ("10" after "9"); equal lengths
    // compare bytewise, which matches numeric order ("12" before "19").
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // A numeric identifier orders before an alphanumeric one, e.g. "1" before "alpha".
  if (an != bn) return an ? -1 : 1;
  return a.compare(b);
}

// Folds a string_view::compare result of any magnitude to -1, 0 or 1.
int sign(int v) {
  return (v > 0) - (v < 0);
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // Build metadata is cut first, so a '-' inside it is not taken for the pre-release separator:
  // "1.0.0+build-5" has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    if (!valid_identifiers(split_dots(build), false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first '-' is the separator because the core holds no dashes; "1.0.0-rc-1" gives the single
  // identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto ids = split_dots(text.substr(dash + 1));
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (auto id : ids)
      v.pre_release.emplace_back(id);
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // If either side has no pre-release, two releases are equal; otherwise the release ranks above,
  // e.g. 1.0.0 after 1.0.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < shared; ++i) {
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
      return sign(c);
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  // All shared identifiers are equal, so the longer list is larger: 1.0.0-alpha orders before
  // 1.0.0-alpha.1.
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace vz::update
