#include "main/backend_start.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "sidecar/log.h"
#include "sidecar/process_tree.h"

namespace vz::app {

namespace {

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run(sidecar::LaunchEnv& env, const EmitFn& emit) {
  auto started = sidecar::spawn_backend(env);
  if (!started) {
    sidecar::log_err("[sidecar] failed to start backend: " + started.error());
    (void)emit("main", "backend-error", json_string(started.error()));
    return;
  }
  auto& [address, child] = *started;
  if (!env.state) {
    // Nothing would own the backend, and nothing could stop it at exit.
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
    sidecar::kill_backend_child(env.processes, std::move(child));
    return;
  }
  {
    auto slot = env.state->child.lock();
    if (slot.poisoned()) return;
    *slot = std::move(child);
  }
  if (auto st = emit("main", "backend-ready", json_string(address)); !st) {
    sidecar::log_err("[sidecar] emit backend-ready failed: " + st.error());
  }
}

}  // namespace

void start_backend_thread(sidecar::LaunchEnv env, EmitFn emit) {
  // An exception must not leave a plain thread: it would end the whole shell.
  try {
    run(env, emit);
  } catch (const std::exception& e) {
    sidecar::log_err(std::string("[sidecar] backend start thread stopped: ") + e.what());
  } catch (...) {
    sidecar::log_err("[sidecar] backend start thread stopped");
  }
}

}  // namespace vz::app
