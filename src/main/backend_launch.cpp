/*
 * Starts the backend start thread from the App. It gathers the launch environment from the
 * plugins, the state records and the runtime, and wraps the host's emit so the thread sends JSON
 * text.
 */
#include <functional>
#include <thread>

#include "main/app.h"
#include "main/backend_start.h"
#include "main/main_window.h"
#include "platform/paths.h"
#include "platform/web_host.h"
#include "sidecar/backend_state.h"

namespace vz::app {

void start_backend_start_thread(App& app) {
  // When try_get finds no BackendState, the thread stops any backend it spawns, because nothing
  // would own it.
  sidecar::LaunchEnv env{
      .app_data_dir = platform::app_data_dir(app.context->identifier),
      .state = app.states.try_get<sidecar::BackendState>(),
      .launcher = *app.plugins.launcher,
      .processes = *app.plugins.processes,
      .runtime = app.runtime,
  };
  // The lambda captures the host pointer, not the App.
  platform::WebHost* host = app.host;
  EmitFn emit = [host](std::string_view label, std::string_view event,
                       const std::string& json_payload) -> util::Status {
    // Parsing without exceptions turns a payload that is not JSON into an error status instead of
    // a throw on the start thread.
    auto payload = nlohmann::json::parse(json_payload, nullptr, false);
    if (payload.is_discarded()) return util::err("the event payload is not JSON");
    return host->emit(label, event, payload);
  };
  // Nothing ends a start that is under way: the exit sequence ends the process around it.
  app.backend_start = std::jthread(start_backend_thread, std::move(env), std::move(emit),
                                   std::ref(app.failed_start));
}

}  // namespace vz::app
