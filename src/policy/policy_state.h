// PolicyState: the last verdict of the version policy in this process, registered empty at start.
// Replaced by every check that runs to its end, never emptied again, never saved. The lock is held
// only to copy or replace the verdict, never across a network wait or a file access.
#pragma once

#include <optional>

#include "policy/policy_records.h"
#include "util/guarded.h"

namespace vz::policy {

struct PolicyState {
  util::Guarded<std::optional<PolicyVerdict>> verdict;
};

}  // namespace vz::policy
