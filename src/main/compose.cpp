/*
 * Wires the App together. compose_app installs the plugins and registers four shared state
 * records. host_callbacks gives the window host lambdas that reach the App through a raw pointer
 * and lead into the page dispatcher, the run events, the restart path and the embedded page
 * server. bridge_services builds, on each call, the view a page message gets of the App.
 */
#include "main/compose.h"

#include <string>
#include <utility>

#include "assets/asset_table.h"
#include "assets/asset_validator.h"
#include "bridge/page_bridge.h"
#include "main/build_settings.h"
#include "main/orderly_exit.h"
#include "platform/child_launcher.h"
#include "platform/notifier.h"
#include "platform/process_table.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"
#include "policy/policy_state.h"
#include "sidecar/backend_state.h"
#include "update/update_state.h"

namespace vz::app {
namespace {

// Returns nullopt when assets::serve finds nothing for the path.
std::optional<platform::SchemeResponse> serve_page(const App& app, std::string_view path,
                                                   std::string_view if_none_match) {
  auto served = assets::serve(*app.context->assets, path);
  if (!served) return std::nullopt;
  platform::SchemeResponse response;
  response.content_type = served->content_type;
  // Only assets that wants_csp selects carry the policy header.
  if (assets::wants_csp(*served)) {
    response.headers.emplace_back("Content-Security-Policy", app.context->csp);
  }
  // A reload revalidates what the web view holds: "not modified" lets it keep the objects it made
  // of the bytes instead of building them again.
  std::string tag = assets::entity_tag(served->bytes);
  // An empty header skips the comparison. On a match the reply is 304 with no body, and the ETag
  // is still sent.
  if (!if_none_match.empty() && assets::none_match_names(if_none_match, tag)) {
    response.status = 304;
  } else {
    response.bytes = std::move(served->bytes);
  }
  response.headers.emplace_back("ETag", std::move(tag));
  return response;
}

}  // namespace

// Called anew for each page message, so the context and host are read as they stand by then.
// Before the context is set, its fields stay at their defaults.
bridge::Services bridge_services(App& app) {
  App* app_ptr = &app;
  bridge::Services s;
  if (app.context) {
    s.product_name = app.context->product_name;
    s.version = app.context->version;
    s.identifier = app.context->identifier;
    s.updater = &app.context->updater;
    s.manifest_addresses = &app.context->manifest_addresses;
    s.access = app.context->access;
  }
  // Each record pointer is passed on just as try_get returns it.
  s.backend = app.states.try_get<sidecar::BackendState>();
  s.pending_update = app.states.try_get<update::PendingUpdate>();
  s.download_in_flight = app.states.try_get<update::DownloadInFlight>();
  s.policy = app.states.try_get<policy::PolicyState>();
  s.failed_start = &app.failed_start;
  s.runtime = &app.runtime;
  s.host = app.host;
  s.notifier = app.plugins.notifier.get();
  s.dialog = app.plugins.dialog.get();
  s.opener = app.plugins.opener.get();
  s.test_commands = build::kTestHooks;
  // Exit requests are posted to the main loop, so the exit sequence runs there rather than in the
  // command's call.
  s.request_exit = [app_ptr] {
    app_ptr->host->run_on_main([app_ptr] {
      on_run_event(*app_ptr, {RunEvent::ExitRequested, 0, {}});
    });
  };
  return s;
}

void compose_app(App& app, Plugins services) {
  // Moving the plugins in replaces any set already held.
  app.plugins = std::move(services);
  app.states.manage(std::make_unique<sidecar::BackendState>());
  app.states.manage(std::make_unique<update::PendingUpdate>());
  app.states.manage(std::make_unique<update::DownloadInFlight>());
  app.states.manage(std::make_unique<policy::PolicyState>());
}

platform::HostCallbacks host_callbacks(App& app) {
  App* app_ptr = &app;
  platform::HostCallbacks callbacks;
  // Each message builds fresh Services, so commands see the App as it is when the message arrives.
  callbacks.on_message = [app_ptr](platform::PageRequest req, platform::ReplyFn reply) {
    bridge::handle_page_message(bridge_services(*app_ptr), std::move(req), std::move(reply));
  };
  callbacks.on_close_requested = [app_ptr](std::string_view label) {
    on_run_event(*app_ptr, {RunEvent::WindowCloseRequested, 0, std::string(label)});
  };
  callbacks.on_exit_requested = [app_ptr](int code) {
    on_run_event(*app_ptr, {RunEvent::ExitRequested, code, {}});
  };
  // The host receives whatever end_for_restart returns.
  callbacks.on_restart_needed = [app_ptr] { return end_for_restart(*app_ptr); };
  callbacks.on_scheme_request = [app_ptr](std::string_view path, std::string_view if_none_match) {
    return serve_page(*app_ptr, path, if_none_match);
  };
  return callbacks;
}

}  // namespace vz::app
