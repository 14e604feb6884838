#include "commands/check_for_update.h"

#include "commands/release_check.h"
#include "commands/update_status.h"

namespace vz::commands {

util::Result<nlohmann::ordered_json> check_for_update(PendingUpdate& pending,
                                                      const UpdateEnv& env) {
  {
    // Held only for the copy: never across building the updater or a request.
    auto package = pending.package.lock();
    if (package.poisoned()) return util::err("lock poisoned");
    if (*package) {
      const auto& release = (*package)->release;
      return update_status_json({release.version, release.notes, true, false});
    }
  }
  auto updater = make_updater(env);
  if (!updater) return util::err(updater.error());
  auto release = check_release_with_retries(*updater);
  if (!release) return util::err(release.error());
  if (!*release) return nlohmann::ordered_json(nullptr);
  return update_status_json({(*release)->version, (*release)->notes, false, false});
}

}  // namespace vz::commands
