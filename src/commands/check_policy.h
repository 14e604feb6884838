// `check_policy`: the bridge command over the version policy check. The dispatcher decodes
// `refresh` (absent or null: false), builds the check's environment from the application and runs
// this as a task of its own.
#pragma once

#include <nlohmann/json.hpp>

#include "policy/policy_check.h"
#include "policy/policy_state.h"
#include "util/result.h"

namespace vz::commands {

// The verdict as a JSON object with its six text members in the verdict's own order (action,
// message, reason, min_supported, app_version, source), or "policy verdict lock poisoned".
util::Result<nlohmann::ordered_json> check_policy(bool refresh, policy::PolicyState& state,
                                                  const policy::PolicyCheckEnv& env);

}  // namespace vz::commands
