// `check_for_update`: whether a newer release exists, or one is already downloaded and waits.
#pragma once

#include <nlohmann/json.hpp>

#include "update/update_env.h"
#include "update/update_state.h"
#include "util/result.h"

namespace vz::commands {

// The waiting package's UpdateStatus (downloaded true) without any request; else a release check
// with retries: its UpdateStatus (downloaded false), JSON null when nothing is newer, or its error
// text. "lock poisoned" when PendingUpdate is. Writes no log line. Blocking: run it as a task.
util::Result<nlohmann::ordered_json> check_for_update(update::PendingUpdate& pending,
                                                      const update::UpdateEnv& env);

}  // namespace vz::commands
