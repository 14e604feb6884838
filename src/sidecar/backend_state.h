// The supervisor's shared record: what the backend start thread stores and what the commands and
// the exit sequence read or take out. Each field has a mutex of its own, and no code holds two of
// them at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/child_launcher.h"
#include "sidecar/heartbeat.h"
#include "util/guarded.h"

namespace vz::sidecar {

struct BackendState {
  // The backend address, empty until the backend passed its health probe; never cleared after.
  util::Guarded<std::string> url;  // poisoned: "backend URL lock poisoned"
  // The started backend, set right after `url`; the exit sequence takes it out.
  util::Guarded<std::unique_ptr<platform::ChildHandle>> child;  // "backend child lock poisoned"
  // Stored by the launcher's heartbeat set-up; taken out by `stop_heartbeat`.
  util::Guarded<std::optional<HeartbeatHandle>> heartbeat;
};

}  // namespace vz::sidecar
