/*
 * Reads, sets and clears the version slot of DownloadInFlight under its lock, leaving the slot
 * alone when that lock is poisoned. Releasing also clears `active`.
 */
#include "update/download_in_flight.h"

namespace vz::update {

UpdateStatus in_flight_status(DownloadInFlight& in_flight) {
  UpdateStatus status;
  status.in_progress = true;
  auto version = in_flight.version.lock();
  // An empty slot or a poisoned lock leaves the status's version at its default.
  if (!version.poisoned() && *version) status.version = **version;
  return status;
}

void set_in_flight_version(DownloadInFlight& in_flight, const std::string& version) {
  auto slot = in_flight.version.lock();
  if (slot.poisoned()) return;
  *slot = version;
}

void release_in_flight(DownloadInFlight& in_flight) {
  in_flight.active.store(false);
  auto slot = in_flight.version.lock();
  if (slot.poisoned()) return;
  slot->reset();
}

}  // namespace vz::update
