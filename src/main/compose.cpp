#include "main/compose.h"

#include <string>
#include <utility>

#include "commands/update_state.h"
#include "main/asset_table.h"
#include "main/orderly_exit.h"
#include "main/page_bridge.h"
#include "platform/child_launcher.h"
#include "platform/notifier.h"
#include "platform/process_table.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"
#include "policy/policy_state.h"
#include "sidecar/backend_state.h"

namespace vz::app {
namespace {

std::optional<platform::SchemeResponse> serve_page(const App& app, std::string_view path) {
  auto served = assets::serve(*app.context->assets, path);
  if (!served) return std::nullopt;
  platform::SchemeResponse response;
  response.content_type = served->content_type;
  if (assets::wants_csp(*served)) {
    response.headers.emplace_back("Content-Security-Policy", app.context->csp);
  }
  response.bytes = std::move(served->bytes);
  return response;
}

}  // namespace

void compose_app(App& app, Plugins services) {
  app.plugins = std::move(services);
  app.states.manage(std::make_unique<sidecar::BackendState>());
  app.states.manage(std::make_unique<commands::PendingUpdate>());
  app.states.manage(std::make_unique<commands::DownloadInFlight>());
  app.states.manage(std::make_unique<policy::PolicyState>());
}

platform::HostCallbacks host_callbacks(App& app) {
  App* app_ptr = &app;
  platform::HostCallbacks callbacks;
  callbacks.on_message = [app_ptr](platform::PageRequest req, platform::ReplyFn reply) {
    handle_page_message(*app_ptr, std::move(req), std::move(reply));
  };
  callbacks.on_close_requested = [app_ptr](std::string_view label) {
    on_run_event(*app_ptr, {RunEvent::WindowCloseRequested, 0, std::string(label)});
  };
  callbacks.on_exit_requested = [app_ptr](int code) {
    on_run_event(*app_ptr, {RunEvent::ExitRequested, code, {}});
  };
  callbacks.on_scheme_request = [app_ptr](std::string_view path) {
    return serve_page(*app_ptr, path);
  };
  return callbacks;
}

}  // namespace vz::app
