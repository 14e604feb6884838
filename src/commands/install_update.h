// `install_downloaded_update`: takes the waiting package, passes it through the signature gate,
// hands it to the installer and asks the application to restart.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "update/update_env.h"
#include "update/update_state.h"
#include "util/result.h"

namespace vz::commands {

// The package leaves PendingUpdate first, whatever follows, so two installations never both get
// it. Errors: "lock poisoned" (the package stays), "更新包不存在（应用可能已重启），请重新下载",
// the texts of verify_update_package, the installer's text (the package is dropped after each).
// Once the installer has started, `request_exit` is called — on this platform the restart is an
// exit request that the orderly exit ends with code 0 — and the answer is JSON null, which the page
// does not wait for. Writes no log line.
util::Result<nlohmann::ordered_json> install_downloaded_update(update::PendingUpdate& pending,
                                                               const update::UpdateEnv& env,
                                                               std::function<void()> request_exit);

}  // namespace vz::commands
