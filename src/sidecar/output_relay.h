// Relays the backend's output to the shell's own streams and tells the start attempt when the
// backend has ended.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/child_launcher.h"

namespace vz::sidecar {

// "backend terminated: code=Some(1), signal=None", logged under the tag "sidecar"
std::string termination_text(const platform::Terminated& t);

// Runs as a task on the async runtime, one per spawned backend, never awaited. Returns when the
// backend has ended (after setting `exited`) or the channel has closed (leaving it alone); events
// after the end are not read.
void watch_backend_events(std::shared_ptr<platform::ChildEvents> events,
                          std::shared_ptr<std::atomic<bool>> exited);

}  // namespace vz::sidecar
