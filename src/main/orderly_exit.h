// The one way the shell ends in normal operation: a close request of the window "main" or any
// exit request stops the heartbeat, then the backend's process tree, then ends the process with
// exit code 0, whatever code was asked for.
#pragma once

#include <string>

#include "main/state_registry.h"

namespace vz::platform {
class ProcessTable;
}

namespace vz::app {

struct App;

struct RunEvent {
  enum Kind { ExitRequested, WindowCloseRequested, Other } kind = Other;
  int code = 0;       // the code an exit request carries (never used)
  std::string label;  // the window of a close request
};

// True for the events the exit sequence answers.
bool starts_exit_sequence(const RunEvent& event);

// Steps 1 to 4: heartbeat stop, then the backend tree stop. Returns when both are done.
void run_exit_sequence(StateRegistry& states, platform::ProcessTable& processes);

// Called by the host for every run event (main thread). For the two events above it runs the
// sequence and ends the process at once with code 0; it runs at most once.
void on_run_event(App& app, const RunEvent& event);

// The exit sequence for a process that the host starts anew in its place: it runs as for an exit
// request but leaves the process running, and a backend start under way is first given time to
// finish, so that its backend is ended too. Blocks the caller. False when the sequence has run or
// is running already.
bool end_for_restart(App& app);

}  // namespace vz::app
