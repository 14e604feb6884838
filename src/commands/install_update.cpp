/*
 * Moves the waiting package out of PendingUpdate under the lock. It then verifies the signature
 * and hands the package to the installer outside the lock, and requests exit once that succeeds.
 */
#include "commands/install_update.h"

#include <optional>
#include <utility>

#include "commands/verify_update_package.h"
#include "update/updater.h"

namespace vz::commands {

util::Result<nlohmann::ordered_json> install_downloaded_update(update::PendingUpdate& pending,
                                                               const update::UpdateEnv& env,
                                                               std::function<void()> request_exit) {
  std::optional<update::PendingPackage> taken;
  {
    auto package = pending.package.lock();
    if (package.poisoned()) return util::err("lock poisoned");
    // std::exchange empties the slot while the lock is held, so a concurrent second call finds
    // nothing and gets the not-found text.
    taken = std::exchange(*package, std::nullopt);
  }
  if (!taken) return util::err("更新包不存在（应用可能已重启），请重新下载");

  if (auto gate = verify_update_package(env.updater, taken->release, taken->bytes); !gate)
    return util::err(gate.error());
  if (auto handed = update::install_release(taken->release, taken->bytes); !handed)
    return util::err(handed.error());

  taken.reset();  // the installer has its own copy on disk
  if (request_exit) request_exit();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vz::commands
