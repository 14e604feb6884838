// The download of an update ahead of its installation: the newest release's package fetched into
// PendingUpdate, one download at a time.
#pragma once

#include "update/update_env.h"
#include "update/update_state.h"
#include "update/update_status.h"
#include "util/result.h"

namespace vz::update {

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

}  // namespace vz::update
