// The release check of the update's check and download: the updater component's check in up to
// three attempts, with pauses of 2 s and 4 s before the second and third.
#pragma once

#include <optional>

#include "update/release.h"
#include "update/updater.h"
#include "util/result.h"

namespace vz::update {

// A newer release, nothing when there is none (a success, not retried), or after three failed
// attempts "检查更新清单失败：dl 主站与 GitHub 镜像均未连通，多为网络抖动，稍后重试即可（原始错误：
// {third failure}）". Every kind of failure is retried. The pauses are the task's own waits: an
// aborted task unwinds from them (rt::Cancelled).
util::Result<std::optional<Release>> check_release_with_retries(const Updater& updater);

}  // namespace vz::update
