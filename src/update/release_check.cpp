/*
 * Runs check_release up to three times and returns the first success, whether or not it found a
 * release; only three failures wrap the third error text.
 */
#include "update/release_check.h"

#include <chrono>
#include <string>

#include "rt/runtime.h"

namespace vz::update {

util::Result<std::optional<Release>> check_release_with_retries(const Updater& updater) {
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) rt::this_task::sleep_for(std::chrono::seconds(2 * (attempt - 1)));
    auto outcome = check_release(updater);
    if (outcome) return outcome;
    last_error = outcome.error();
  }
  return util::err(
      "检查更新清单失败：dl 主站与 GitHub 镜像均未连通，多为网络抖动，稍后重试即可（原始错误：" +
      last_error + "）");
}

}  // namespace vz::update
