#include "main/backend_start.h"

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "main/app.h"
#include "platform/paths.h"
#include "platform/web_host.h"
#include "sidecar/backend_state.h"
#include "sidecar/process_tree.h"
#include "util/identity.h"
#include "util/log.h"

namespace vz::app {

namespace {

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reports a failed start: on standard error and with "backend-error" (a failed send is dropped).
// The text is kept before the event is sent: a page whose listen the shell answers before the text
// is kept has its listener in place already, and the event reaches it.
void report_failure(const std::string& e, const EmitFn& emit, sidecar::FailedStart& failed) {
  util::log_err("sidecar", "failed to start backend: " + e);
  failed.keep(e);
  try {
    (void)emit(util::kMainWindow, "backend-error", json_string(e));
  } catch (...) {
  }
}

std::string describe(std::exception_ptr p) {
  try {
    std::rethrow_exception(std::move(p));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// `decided` is set once the thread has sent its event or stopped on a poisoned lock as it must;
// until then a failure of any kind still ends in "backend-error".
void run(sidecar::LaunchEnv& env, const EmitFn& emit, sidecar::FailedStart& failed, bool& decided) {
  auto started = sidecar::spawn_backend(env);
  if (!started) {
    decided = true;
    report_failure(started.error(), emit, failed);
    return;
  }
  auto& [address, child] = *started;
  if (!env.state) {
    // Nothing would own the backend, and nothing could stop it at exit.
    decided = true;
    sidecar::kill_backend_child(env.processes, std::move(child));
    return;
  }
  bool url_poisoned = false;
  {
    auto url = env.state->url.lock();
    url_poisoned = url.poisoned();
    if (!url_poisoned) *url = address;
  }
  if (url_poisoned) {
    // No page can learn this backend's address, so it would only be left running.
    decided = true;
    sidecar::kill_backend_child(env.processes, std::move(child));
    return;
  }
  {
    auto slot = env.state->child.lock();
    decided = true;
    if (slot.poisoned()) return;
    *slot = std::move(child);
  }
  util::Status sent = util::err("");
  try {
    sent = emit(util::kMainWindow, "backend-ready", json_string(address));
  } catch (const std::exception& e) {
    sent = util::err(e.what());
  } catch (...) {
    sent = util::err("unknown failure");
  }
  if (!sent) util::log_err("sidecar", "emit backend-ready failed: " + sent.error());
}

}  // namespace

void start_backend_thread(sidecar::LaunchEnv env, EmitFn emit, sidecar::FailedStart& failed) {
  // An exception must not leave a plain thread (it would end the whole shell), and the pages
  // wait for one of the two events: a failure before the outcome is known is a failed start.
  bool decided = false;
  try {
    run(env, emit, failed, decided);
  } catch (...) {
    const std::string what = describe(std::current_exception());
    if (!decided) {
      report_failure(what, emit, failed);
    } else {
      util::log_err("sidecar", "backend start thread stopped: " + what);
    }
  }
}

void start_backend_start_thread(App& app) {
  sidecar::LaunchEnv env{
      .app_data_dir = platform::app_data_dir(app.context->identifier),
      .state = app.states.try_get<sidecar::BackendState>(),
      .launcher = *app.plugins.launcher,
      .processes = *app.plugins.processes,
      .runtime = app.runtime,
  };
  platform::WebHost* host = app.host;
  EmitFn emit = [host](std::string_view label, std::string_view event,
                       const std::string& json_payload) -> util::Status {
    auto payload = nlohmann::json::parse(json_payload, nullptr, false);
    if (payload.is_discarded()) return util::err("the event payload is not JSON");
    return host->emit(label, event, payload);
  };
  // Nothing ends a start that is under way: the exit sequence ends the process around it.
  app.backend_start = std::jthread(start_backend_thread, std::move(env), std::move(emit),
                                   std::ref(app.failed_start));
}

}  // namespace vz::app
