#include "main/orderly_exit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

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

namespace {

std::atomic<bool> exit_sequence_started{false};

bool end_once(App& app) {
  if (exit_sequence_started.exchange(true)) return false;
  // A launch taken from here on would be answered and then lost with this process: turned away,
  // it waits for the guard's lock, which goes with the process, and starts the program anew.
  if (app.instance) app.instance->stop_taking();
  run_exit_sequence(app.states, *app.plugins.processes);
  return true;
}

}  // namespace

namespace {

// A backend start under way would leave its backend, and the heartbeat it set up, beside the
// next image's own: the start is given this long to store its child or report its failure.
constexpr auto kStartDecisionWait = std::chrono::seconds(15);
constexpr auto kStartDecisionPoll = std::chrono::milliseconds(20);

bool backend_start_decided(App& app) {
  // The thread is started on the main thread, which is where a restart is asked for.
  if (!app.backend_start.joinable() || app.failed_start.text()) return true;
  auto* backend = app.states.try_get<sidecar::BackendState>();
  if (!backend) return true;
  auto child = backend->child.lock();
  return child.poisoned() || *child != nullptr;
}

}  // namespace

bool end_for_restart(App& app) {
  const auto deadline = std::chrono::steady_clock::now() + kStartDecisionWait;
  while (!backend_start_decided(app) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStartDecisionPoll);
  }
  return end_once(app);
}

void on_run_event(App& app, const RunEvent& event) {
  if (!starts_exit_sequence(event)) return;
  if (!end_once(app)) return;
  // No destructors, no waiting for the toolkit: background threads may still hold state. No stdio
  // flush either: every line of the log is out (or lost) when it is logged, and a flush would wait
  // for ever on a stdout nobody reads, or on a stream another thread is stuck writing to.
  std::_Exit(0);
}

}  // namespace vz::app
