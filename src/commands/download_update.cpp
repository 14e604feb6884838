/*
 * Runs the download and converts its status into the ordered JSON the page receives, passing any
 * error text through unchanged.
 */
#include "commands/download_update.h"

#include "update/update_download.h"
#include "update/update_status.h"

namespace vz::commands {

util::Result<nlohmann::ordered_json> download_update(update::PendingUpdate& pending,
                                                     update::DownloadInFlight& in_flight,
                                                     const update::UpdateEnv& env) {
  auto status = update::perform_update_download(pending, in_flight, env);
  if (!status) return util::err(status.error());
  return update::update_status_json(*status);
}

}  // namespace vz::commands
