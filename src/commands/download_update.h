// `download_update`: the bridge command that fetches the newest release's package into
// PendingUpdate ahead of the installation (update::perform_update_download).
#pragma once

#include <nlohmann/json.hpp>

#include "update/update_env.h"
#include "update/update_state.h"
#include "util/result.h"

namespace vz::commands {

// update::perform_update_download's status as its JSON object.
util::Result<nlohmann::ordered_json> download_update(update::PendingUpdate& pending,
                                                     update::DownloadInFlight& in_flight,
                                                     const update::UpdateEnv& env);

}  // namespace vz::commands
