// The version policy check: fetch the signed policy.json beside the release endpoints, verify it
// with the update key, keep it in policy_cache.json for offline use, evaluate it, remember the
// verdict. Fails open: without a verified, readable policy the verdict is "allow" from "none".
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_records.h"
#include "policy/policy_state.h"
#include "update/updater_config.h"
#include "util/result.h"

namespace vz::policy {

// The string items of a JSON array, in order (other items skipped; not an array: none).
std::vector<std::string> string_endpoints(const nlohmann::json& endpoints_array);

// The one reader of the updater section, from the plugin settings (the object holding "updater"):
// the string items of `endpoints` in order, `pubkey` unchanged, `windows.installMode`. Incomplete
// (an error naming what is missing) when there is no "updater" section, its `endpoints` is not an
// array with at least one string, or its `pubkey` is not a string; an install mode that is not a
// text leaves the settings complete, without a mode.
update::UpdaterSettings read_updater_config(const nlohmann::json& plugin_settings);

// Each endpoint up to its last "/", followed by "/policy.json"; an endpoint without "/" gives none.
std::vector<std::string> policy_urls(const std::vector<std::string>& endpoints);

// policy_cache.json in the application data folder of `identifier`; nothing when the folder
// cannot be resolved.
std::optional<std::filesystem::path> policy_cache_path(std::string_view identifier);

struct PolicyCheckEnv {
  std::string app_version;  // the running version, e.g. 0.2.19
  update::UpdaterSettings updater = update::no_updater_section();  // incomplete: fail-open
  std::optional<std::filesystem::path> cache_path;  // policy_cache.json, when resolvable
  // One more trusted CA for the policy requests (tests against their own TLS servers).
  std::optional<std::filesystem::path> extra_ca_file;
};

// Answers the remembered verdict unless `refresh`; otherwise (or when none is remembered) runs the
// whole check, remembers its verdict and answers it. The only error is
// "policy verdict lock poisoned". Blocking: run it as a task of its own.
util::Result<PolicyVerdict> check_policy(bool refresh, PolicyState& state,
                                         const PolicyCheckEnv& env);

// "[policy] allow (source=…)" or "[policy] <action> (source=…, reason=…)" to standard error.
void log_policy_verdict(const PolicyVerdict& verdict);

}  // namespace vz::policy
