// `download_update`: fetches the newest release's package into PendingUpdate ahead of the
// installation, one download at a time.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/update_env.h"
#include "commands/update_state.h"
#include "commands/update_status.h"
#include "update/updater.h"
#include "util/result.h"

namespace vz::commands {

// A waiting package answers at once (downloaded true); a download already running answers
// in_flight_status. Otherwise: release check with retries ("没有可用更新" when nothing is newer),
// the package address from the manifest re-read (a version that differs from the checked one is
// an error, with no fallback), the ranged download in 4 segments, and when that is impossible or
// fails the updater component's own download in up to three tries (pauses 2 s, 4 s). The package
// is stored in PendingUpdate, unverified: the signature gate is the installation's. Lines to
// standard error: "[updater] 未取到平台下载 URL（回退单线程）", "[updater] 清单版本不一致: …",
// "[updater] 并行下载完成: …", "[updater] 并行下载失败（回退单线程）: …". Blocking: run it as a
// task; an abort in any of its waits releases the hold on the way out.
util::Result<UpdateStatus> perform_update_download(PendingUpdate& pending,
                                                   DownloadInFlight& in_flight,
                                                   const UpdateEnv& env);

// The bridge command: perform_update_download's status as its JSON object.
util::Result<nlohmann::ordered_json> download_update(PendingUpdate& pending,
                                                     DownloadInFlight& in_flight,
                                                     const UpdateEnv& env);

}  // namespace vz::commands
