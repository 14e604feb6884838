// The backend start thread: runs the launcher once and tells the window "main" how it went.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sidecar/failed_start.h"
#include "sidecar/launcher.h"
#include "util/result.h"

namespace vz::app {

struct App;

// Sends an event with a JSON payload to the window of the given label (handed to the main loop).
using EmitFn = std::function<util::Status(std::string_view window_label, std::string_view event,
                                          const std::string& json_payload)>;

// Body of the thread that the setup hook starts (the App holds it; the process ends around it).
// On success it stores the address, then the child, in `env.state` and sends "backend-ready" with
// the address; on failure it keeps the launcher's text in `failed` for pages that listen later,
// then sends "backend-error" with it. Exactly one of the two, at most once.
void start_backend_thread(sidecar::LaunchEnv env, EmitFn emit, sidecar::FailedStart& failed);

// Starts the plain, detached thread that brings the backend up (body: start_backend_thread), with
// what it needs of `app`; the App holds the thread.
void start_backend_start_thread(App& app);

}  // namespace vz::app
