// The supervisor's log lines: one line per event, ended by a line feed, written whole even when
// several threads log at once (the start thread, the heartbeat thread, the output watcher).
#pragma once

#include <string_view>

namespace vz::sidecar {

// Progress lines: standard output.
void log_out(std::string_view line);
// Failures and the backend's relayed standard error: standard error.
void log_err(std::string_view line);

}  // namespace vz::sidecar
