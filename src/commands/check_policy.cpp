#include "commands/check_policy.h"

#include "policy/policy_records.h"

namespace vz::commands {

util::Result<nlohmann::ordered_json> check_policy(bool refresh, policy::PolicyState& state,
                                                  const policy::PolicyCheckEnv& env) {
  auto verdict = policy::check_policy(refresh, state, env);
  if (!verdict) return util::err(verdict.error());
  // The verdict's own writer fixes the member order and escaping; an ordered object keeps that
  // order on its way to the page.
  return nlohmann::ordered_json::parse(policy::verdict_to_json(std::move(*verdict)));
}

}  // namespace vz::commands
