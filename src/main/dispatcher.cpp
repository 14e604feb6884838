/*
 * Routes named commands from the pages to handlers through one fixed table, whose rows each give a
 * name, the argument specs in decode order and exactly one body. That body either runs at once on
 * the calling thread or is spawned as a task on the async runtime. dispatch_command finds the row
 * by name, runs the body and hands its result to the call's responder. The bodies read shared
 * records from app.states by type and fixed settings from app.context, and reply with ordered
 * JSON. command_arg_specs reads the argument specs from the same table.
 */
#include "main/dispatcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/check_for_update.h"
#include "commands/check_policy.h"
#include "commands/download_update.h"
#include "commands/install_update.h"
#include "commands/notify_user.h"
#include "commands/save_download.h"
#include "commands/save_download_as.h"
#include "main/command_args.h"
#include "main/orderly_exit.h"
#include "platform/paths.h"
#include "platform/web_host.h"
#include "policy/policy_check.h"
#include "policy/policy_state.h"
#include "sidecar/backend_state.h"

namespace vz::app {
namespace {

// Replies keep their members in the order they were written: the records the pages receive have
// a fixed member order.
using Reply = nlohmann::ordered_json;
using util::Result;

// Returns the same "not ready" error whether no BackendState is registered or its URL is still
// empty, so pages see one message until a URL is stored; on success the reply is the URL text.
Result<Reply> get_backend_url(App& app) {
  auto* state = app.states.try_get<sidecar::BackendState>();
  if (!state) return util::err("backend is not ready yet");
  auto url = state->url.lock();
  if (url.poisoned()) return util::err("backend URL lock poisoned");
  if (url->empty()) return util::err("backend is not ready yet");
  return Reply(*url);
}

Result<Reply> notify_user(App& app, CommandArgs& args) {
  // The decoded arguments are checked before any is read: text(0) and text(1) are title and body,
  // in the order of kNotifyArgs.
  if (auto st = args.check(); !st) return util::err(st.error());
  auto shown = commands::notify_user(*app.plugins.notifier, args.text(0), args.text(1));
  if (!shown) return util::err(shown.error());
  // A shown notification replies null; the pages get no other value.
  return Reply(nullptr);
}

// Index 0 is the default name and 1 the bytes, as kSaveArgs orders them; the reply is the path
// that the save returns.
Result<Reply> save_download(CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  auto path = commands::save_download(args.text(0), args.bytes(1));
  if (!path) return util::err(path.error());
  return Reply(*path);
}

Result<Reply> save_download_as(App& app, CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  // Name and bytes are moved out, since args is not read again after this call.
  auto path = commands::save_download_as(app.runtime, *app.plugins.dialog, std::move(args.text(0)),
                                         std::move(args.bytes(1)));
  if (!path) return util::err(path.error());
  return Reply(*path);
}

Result<Reply> check_policy(App& app, CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  // An absent refresh flag counts as false when the check runs below.
  const std::optional<bool> refresh = args.flag(0);
  auto* state = app.states.try_get<policy::PolicyState>();
  policy::PolicyCheckEnv env;
  env.app_version = app.context->version;
  env.updater = app.context->updater;
  // The cache file's path is derived from the application identifier.
  env.cache_path = policy::policy_cache_path(app.context->identifier);
  return commands::check_policy(refresh.value_or(false), *state, env);
}

// The one environment that the three update commands share, built from the fixed context on each
// call; the runtime goes by address.
commands::UpdateEnv update_env(App& app) {
  commands::UpdateEnv env;
  env.updater = app.context->updater;
  env.app_version = app.context->version;
  env.manifest_urls = app.context->manifest_addresses;
  env.runtime = &app.runtime;
  return env;
}

Result<Reply> check_for_update(App& app) {
  auto* pending = app.states.try_get<commands::PendingUpdate>();
  return commands::check_for_update(*pending, update_env(app));
}

Result<Reply> download_update(App& app) {
  auto* pending = app.states.try_get<commands::PendingUpdate>();
  auto* in_flight = app.states.try_get<commands::DownloadInFlight>();
  return commands::download_update(*pending, *in_flight, update_env(app));
}

Result<Reply> install_downloaded_update(App& app) {
  auto* pending = app.states.try_get<commands::PendingUpdate>();
  // Once the installer runs, the application is asked to restart: on this platform an exit
  // request, which ends the shell through its orderly exit with code 0.
  App* a = &app;
  // The restart callback does not exit itself: it posts the exit request to the main thread, where
  // on_run_event runs the exit sequence at most once.
  return commands::install_downloaded_update(*pending, update_env(app), [a] {
    a->host->run_on_main([a] { on_run_event(*a, {RunEvent::ExitRequested, 0, {}}); });
  });
}

using Body = Result<Reply> (*)(App&, CommandArgs&);

// A handler's argument index is the position here; kSaveArgs serves both save commands.
constexpr ArgSpec kNotifyArgs[] = {{"title", ArgKind::Text}, {"body", ArgKind::Text}};
constexpr ArgSpec kSaveArgs[] = {{"defaultName", ArgKind::Text}, {"bytes", ArgKind::Bytes}};
constexpr ArgSpec kPolicyArgs[] = {{"refresh", ArgKind::OptionalBool}};

// One command row: exactly one of sync and task is set, as the check in command_table enforces at
// compile time.
struct Entry {
  std::string_view name;
  std::span<const ArgSpec> args;  // decoded in this order
  Body sync;                      // runs at once on the calling thread
  Body task;                      // runs as a task on the async runtime
};

// Built once as a constant array; lookups scan it in row order.
const auto& command_table() {
  static constexpr auto table = std::to_array<Entry>({
      {"get_os_info",
       {},
       [](App&, CommandArgs&) -> Result<Reply> { return Reply(kOsInfo); },
       nullptr},
      {"notify_user", kNotifyArgs, [](App& a, CommandArgs& c) { return notify_user(a, c); },
       nullptr},
      {"save_download", kSaveArgs, [](App&, CommandArgs& c) { return save_download(c); }, nullptr},
      {"get_backend_url", {}, [](App& a, CommandArgs&) { return get_backend_url(a); }, nullptr},
      {"get_app_version",
       {},
       [](App& a, CommandArgs&) -> Result<Reply> { return Reply(a.context->version); },
       nullptr},
      {"save_download_as", kSaveArgs, nullptr,
       [](App& a, CommandArgs& c) { return save_download_as(a, c); }},
      {"check_policy", kPolicyArgs, nullptr,
       [](App& a, CommandArgs& c) { return check_policy(a, c); }},
      {"check_for_update", {}, nullptr, [](App& a, CommandArgs&) { return check_for_update(a); }},
      {"download_update", {}, nullptr, [](App& a, CommandArgs&) { return download_update(a); }},
      {"install_downloaded_update",
       {},
       nullptr,
       [](App& a, CommandArgs&) { return install_downloaded_update(a); }},
  });
  // Every row runs one way: at once or as a task.
  static_assert(std::ranges::all_of(
      table, [](const Entry& e) { return (e.sync == nullptr) != (e.task == nullptr); }));
  return table;
}

// Linear scan with exact, case-sensitive comparison; the first matching row wins, and an unknown
// name gives null.
const Entry* find_entry(std::string_view name) {
  for (const auto& entry : command_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// For "foo" this gives "Command foo not found".
std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// nullopt marks an unknown command, which is not the same as a known one with no arguments (an
// empty span).
std::optional<std::span<const ArgSpec>> command_arg_specs(std::string_view name) {
  const Entry* entry = find_entry(name);
  if (!entry) return std::nullopt;
  return entry->args;
}

// False only for an unknown name; on true the responder has been answered or will be by the task.
// The task captures app by reference, so the App must outlive it.
bool dispatch_command(App& app, Invocation& call) {
  const Entry* entry = find_entry(call.name);
  if (!entry) return false;
  if (entry->sync) {
    call.responder.answer(entry->sync(app, call.args));
    return true;
  }
  // The task owns the whole call; nobody awaits or cancels it.
  auto body = entry->task;
  (void)app.runtime.spawn([&app, body, args = std::move(call.args),
                           responder = call.responder]() mutable -> Result<bool> {
    // The task's own result of true carries nothing; the command's outcome travels only through
    // the responder.
    responder.answer(body(app, args));
    return true;
  });
  return true;
}

}  // namespace vz::app
