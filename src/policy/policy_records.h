// The version policy's records and their JSON forms: the signed policy document, the cache file
// policy_cache.json and the verdict answered to the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vz::policy {

struct BlockedEntry {
  std::string version, reason, message;
};

struct PolicyDoc {
  std::string issued_at, min_supported;
  std::vector<BlockedEntry> blocked;
};

struct PolicyCache {
  std::string cached_at, payload, sig;
};

struct PolicyVerdict {
  std::string action, message, reason, min_supported, app_version, source;
};

// Strict JSON readers. A record is a JSON object (members in any order, unknown ones skipped,
// none twice) or a JSON array of its members in order. Absent members of PolicyDoc and
// BlockedEntry are empty; PolicyCache needs all three. The error text is for diagnosis only.
util::Result<PolicyDoc> read_policy_doc(std::string_view json_text);
util::Result<PolicyCache> read_policy_cache(std::string_view json_text);

// Compact JSON objects with the members in record order; reading the cache text back gives every
// member byte for byte.
std::string serialize_policy_cache(const PolicyCache& cache);
std::string verdict_to_json(PolicyVerdict verdict);

// The UTC time as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, year at least four digits).
std::string utc_now_text();
std::string utc_text_at(
    std::int64_t unix_seconds);  // pure form used by utc_now_text; <0 counts as 0

}  // namespace vz::policy
