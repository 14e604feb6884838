/*
 * Answers from the already downloaded package when PendingUpdate holds one. Otherwise it builds an
 * updater, runs a release check with retries and turns the result into an UpdateStatus JSON.
 */
#include "commands/check_for_update.h"

#include "update/release_check.h"
#include "update/update_status.h"

namespace vz::commands {

util::Result<nlohmann::ordered_json> check_for_update(update::PendingUpdate& pending,
                                                      const update::UpdateEnv& env) {
  {
    // Held only for the copy: never across building the updater or a request.
    auto package = pending.package.lock();
    if (package.poisoned()) return util::err("lock poisoned");
    if (*package) {
      const auto& release = (*package)->release;
      return update::update_status_json({release.version, release.notes, true, false});
    }
  }
  // Reached only when no package is waiting, and by then the lock has been released.
  auto updater = update::make_updater(env);
  if (!updater) return util::err(updater.error());
  auto release = update::check_release_with_retries(*updater);
  if (!release) return util::err(release.error());
  // A successful check that found no release gives JSON null rather than an error.
  if (!*release) return nlohmann::ordered_json(nullptr);
  return update::update_status_json({(*release)->version, (*release)->notes, false, false});
}

}  // namespace vz::commands
