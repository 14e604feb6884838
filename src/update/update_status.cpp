/*
 * Turns an UpdateStatus into an ordered_json object; insertion order is kept, so the keys come out
 * in assignment order.
 */
#include "update/update_status.h"

namespace vz::update {

nlohmann::ordered_json update_status_json(const UpdateStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = status.version;
  // An absent note becomes JSON null, not a missing key.
  j["notes"] = status.notes ? nlohmann::ordered_json(*status.notes) : nlohmann::ordered_json();
  j["downloaded"] = status.downloaded;
  j["in_progress"] = status.in_progress;
  return j;
}

}  // namespace vz::update
