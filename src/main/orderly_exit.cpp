#include "main/orderly_exit.h"

#include <atomic>
#include <cstdlib>

#include "main/app.h"
#include "platform/single_instance.h"
#include "sidecar/backend_state.h"
#include "sidecar/heartbeat.h"
#include "sidecar/process_tree.h"
#include "util/identity.h"

namespace vz::app {

bool starts_exit_sequence(const RunEvent& event) {
  return event.kind == RunEvent::ExitRequested ||
         (event.kind == RunEvent::WindowCloseRequested && event.label == util::kMainWindow);
}

void run_exit_sequence(StateRegistry& states, platform::ProcessTable& processes) {
  auto* backend = states.try_get<sidecar::BackendState>();
  if (!backend) return;
  // The heartbeat first: its close marker tells the backend that this is a normal close.
  sidecar::stop_heartbeat(*backend);
  auto child = backend->child.lock();
  if (child.poisoned()) return;
  // A backend still being started has no handle here and is left alone.
  if (auto handle = std::move(*child)) sidecar::shutdown_backend(processes, std::move(handle));
}

void on_run_event(App& app, const RunEvent& event) {
  if (!starts_exit_sequence(event)) return;
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  // A launch taken from here on would be answered and then lost with this process: turned away,
  // it waits for the guard's lock, which goes with the process, and starts the program anew.
  if (app.instance) app.instance->stop_taking();
  run_exit_sequence(app.states, *app.plugins.processes);
  // No destructors, no waiting for the toolkit: background threads may still hold state. No stdio
  // flush either: every line of the log is out (or lost) when it is logged, and a flush would wait
  // for ever on a stdout nobody reads, or on a stream another thread is stuck writing to.
  std::_Exit(0);
}

}  // namespace vz::app
