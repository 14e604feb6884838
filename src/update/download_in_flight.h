// The one-download-at-a-time hold on DownloadInFlight: the answer a second caller gets, the
// version a running download announces, and the release of the hold on every way out.
#pragma once

#include <string>

#include "update/update_state.h"
#include "update/update_status.h"

namespace vz::update {

// {version being downloaded, or "" while none is known or its lock is poisoned; notes none;
// downloaded false; in_progress true}. Takes only the version lock.
UpdateStatus in_flight_status(DownloadInFlight& in_flight);

// Stores a copy of `version`, dropping an older one; with a poisoned lock nothing is stored.
void set_in_flight_version(DownloadInFlight& in_flight, const std::string& version);

// `active` := false first, then the version is emptied (left as it is under a poisoned lock).
// Another download may start in between and see the previous version for a moment.
void release_in_flight(DownloadInFlight& in_flight);

// Owned by the download that won the compare-and-exchange; releases the hold exactly once when it
// goes, also when the download's task unwinds from an abort (rt::Cancelled) or a failure.
class InFlightGuard {
 public:
  explicit InFlightGuard(DownloadInFlight& in_flight) : in_flight_(in_flight) {}
  ~InFlightGuard() { release_in_flight(in_flight_); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

 private:
  DownloadInFlight& in_flight_;
};

}  // namespace vz::update
