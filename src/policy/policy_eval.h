// The verdict of a version policy for the running version: allow, upgrade_required or blocked.
#pragma once

#include <string_view>

#include "policy/policy_records.h"

namespace vz::policy {

// Blocked entries first (the first whose `version` is "*" or equals the app version byte for
// byte), then `min_supported`. A version text that cannot be read never blocks.
PolicyVerdict evaluate_policy(std::string_view app_version, const PolicyDoc& doc,
                              std::string_view source);

// "allow" with empty message and reason, carrying the document's `min_supported`.
PolicyVerdict allow_verdict(std::string_view app_version, const PolicyDoc& doc,
                            std::string_view source);

}  // namespace vz::policy
