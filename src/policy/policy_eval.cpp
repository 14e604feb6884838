/*
 * Decides a verdict for the running version. evaluate_policy starts from allow_verdict and returns
 * at the first matching blocked entry. It then compares numeric versions from read_version against
 * min_supported. Versions are read leniently (spaces, leading v, suffix dropped), but if either
 * one cannot be read the verdict stays allow.
 */
#include "policy/policy_eval.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/text.h"

namespace vz::policy {
namespace {

using Version = std::array<std::uint64_t, 3>;  // major, minor, patch

// A pre-release or build part anywhere in the text, judged on the text as given.
bool has_suffix(std::string_view text) {
  return text.find_first_of("-+") != std::string_view::npos;
}

std::optional<std::uint64_t> read_piece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects any digit that would push value*10+digit past UINT64_MAX, so a piece of 21 or more
    // digits always fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Version> read_version(std::string_view text) {
  text = util::trim_unicode_ws(text);
  // Every leading v or V is dropped, so "vV1.2" reads as {1,2,0}.
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
    text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));

  Version version{0, 0, 0};
  for (std::size_t i = 0;; ++i) {
    if (i == version.size()) return std::nullopt;  // a fourth piece, even an empty one
    const std::size_t dot = text.find('.');
    const auto value = read_piece(text.substr(0, dot));
    if (!value) return std::nullopt;
    version[i] = *value;
    if (dot == std::string_view::npos) return version;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

PolicyVerdict allow_verdict(std::string_view app_version, const PolicyDoc& doc,
                            std::string_view source) {
  return PolicyVerdict{
      "allow", "", "", doc.min_supported, std::string(app_version), std::string(source)};
}

PolicyVerdict evaluate_policy(std::string_view app_version, const PolicyDoc& doc,
                              std::string_view source) {
  PolicyVerdict verdict = allow_verdict(app_version, doc, source);

  for (const BlockedEntry& entry : doc.blocked) {
    // An entry with an empty version is passed over, so it never matches an empty app version.
    if (entry.version.empty()) continue;
    if (entry.version != "*" && entry.version != app_version) continue;
    verdict.action = "blocked";
    verdict.message = entry.message.empty() ? "当前版本已停用。" : entry.message;
    verdict.reason = entry.reason.empty() ? "blocked" : entry.reason;
    return verdict;
  }

  const auto app = read_version(app_version);
  const auto min = read_version(doc.min_supported);
  if (!app || !min) return verdict;

  // Equal numbers: a pre-release or build of the minimum counts as older than the minimum itself.
  // Suffixes are never compared with each other.
  const bool too_old =
      *app < *min || (*app == *min && has_suffix(app_version) && !has_suffix(doc.min_supported));
  if (too_old) {
    verdict.action = "upgrade_required";
    verdict.message = "当前版本 v" + std::string(app_version) + " 过旧（政策最低支持 v" +
                      doc.min_supported + "），请升级后继续使用。";
    verdict.reason = "min_supported";
  }
  return verdict;
}

}  // namespace vz::policy
