#include "bridge/dispatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "bridge/command_args.h"
#include "commands/check_for_update.h"
#include "commands/check_policy.h"
#include "commands/download_update.h"
#include "commands/install_update.h"
#include "commands/notify_user.h"
#include "commands/save_download.h"
#include "commands/save_download_as.h"
#include "platform/paths.h"
#include "policy/policy_check.h"
#include "policy/policy_state.h"
#include "policy/signature.h"
#include "rt/runtime.h"
#include "sidecar/backend_state.h"
#include "update/update_state.h"

namespace vz::bridge {
namespace {

// Replies keep their members in the order they were written: the records the pages receive have
// a fixed member order.
using Reply = nlohmann::ordered_json;
using util::Result;

Result<Reply> get_backend_url(const Services& s) {
  auto* state = s.backend;
  if (!state) return util::err("backend is not ready yet");
  auto url = state->url.lock();
  if (url.poisoned()) return util::err("backend URL lock poisoned");
  if (url->empty()) return util::err("backend is not ready yet");
  return Reply(*url);
}

// The notification service answers in its own time: the call is answered from its answer, so the
// window's loop never waits for it.
void notify_user(const Services& s, CommandArgs& args, const Responder& responder) {
  if (auto st = args.check(); !st) return responder.error(st.error());
  commands::notify_user(
      *s.notifier, args.text("title"), args.text("body"),
      [responder](util::Result<nlohmann::json> shown) { responder.answer(shown); });
}

Result<Reply> save_download(CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  auto path = commands::save_download(args.text("defaultName"), args.bytes("bytes"));
  if (!path) return util::err(path.error());
  return Reply(*path);
}

Result<Reply> save_download_as(const Services& s, CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  auto path = commands::save_download_as(*s.runtime, *s.dialog, std::move(args.text("defaultName")),
                                         std::move(args.bytes("bytes")));
  if (!path) return util::err(path.error());
  return Reply(*path);
}

Result<Reply> check_policy(const Services& s, CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  const std::optional<bool> refresh = args.flag("refresh");
  auto* state = s.policy;
  policy::PolicyCheckEnv env;
  env.app_version = std::string(s.version);
  env.updater = *s.updater;
  env.cache_path = policy::policy_cache_path(std::string(s.identifier));
  return commands::check_policy(refresh.value_or(false), *state, env);
}

update::UpdateEnv update_env(const Services& s) {
  update::UpdateEnv env;
  env.updater = *s.updater;
  env.app_version = std::string(s.version);
  env.manifest_urls = *s.manifest_addresses;
  env.runtime = s.runtime;
  env.verify = [](std::span<const std::uint8_t> data, std::string_view signature,
                  std::string_view key) { return policy::verify_signature(data, signature, key); };
  return env;
}

Result<Reply> check_for_update(const Services& s) {
  return commands::check_for_update(*s.pending_update, update_env(s));
}

Result<Reply> download_update(const Services& s) {
  return commands::download_update(*s.pending_update, *s.download_in_flight, update_env(s));
}

Result<Reply> install_downloaded_update(const Services& s) {
  // Once the installer runs, the application is asked to restart: on this platform an exit
  // request, which ends the shell through its orderly exit with code 0.
  return commands::install_downloaded_update(*s.pending_update, update_env(s), s.request_exit);
}

// Test builds only: answers its `value` after `ms` milliseconds (a decimal text, at most a
// minute), as a command does that waits for a host.
Result<Reply> test_answer_after(CommandArgs& args) {
  if (auto st = args.check(); !st) return util::err(st.error());
  const std::string& ms = args.text("ms");
  if (ms.empty() || ms.size() > 5 || ms.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(ms) > 60000) {
    return util::err("ms is not a number of milliseconds up to 60000");
  }
  rt::this_task::sleep_for(std::chrono::milliseconds(std::stoul(ms)));
  return Reply(args.text("value"));
}

using Body = Result<Reply> (*)(const Services&, CommandArgs&);
using Started = void (*)(const Services&, CommandArgs&, const Responder&);

constexpr ArgSpec kNotifyArgs[] = {{"title", ArgKind::Text}, {"body", ArgKind::Text}};
constexpr ArgSpec kSaveArgs[] = {{"defaultName", ArgKind::Text}, {"bytes", ArgKind::Bytes}};
constexpr ArgSpec kPolicyArgs[] = {{"refresh", ArgKind::OptionalBool}};
constexpr ArgSpec kTestAnswerArgs[] = {{"value", ArgKind::Text}, {"ms", ArgKind::Text}};

struct Entry {
  std::string_view name;
  std::span<const ArgSpec> args;  // decoded in this order
  Body sync;                      // runs at once on the calling thread
  Body task;                      // runs as a task on the async runtime
  Started started = nullptr;      // starts at once on the calling thread, answers later
  bool test_only = false;         // exists only where the services allow test commands
};

const auto& command_table() {
  static constexpr auto table = std::to_array<Entry>({
      {"get_os_info",
       {},
       [](const Services&, CommandArgs&) -> Result<Reply> { return Reply(kOsInfo); },
       nullptr},
      {"notify_user", kNotifyArgs, nullptr, nullptr,
       [](const Services& s, CommandArgs& c, const Responder& r) { notify_user(s, c, r); }},
      {"save_download", kSaveArgs, [](const Services&, CommandArgs& c) { return save_download(c); },
       nullptr},
      {"get_backend_url",
       {},
       [](const Services& s, CommandArgs&) { return get_backend_url(s); },
       nullptr},
      {"get_app_version",
       {},
       [](const Services& s, CommandArgs&) -> Result<Reply> { return Reply(s.version); },
       nullptr},
      {"save_download_as", kSaveArgs, nullptr,
       [](const Services& s, CommandArgs& c) { return save_download_as(s, c); }},
      {"check_policy", kPolicyArgs, nullptr,
       [](const Services& s, CommandArgs& c) { return check_policy(s, c); }},
      {"check_for_update",
       {},
       nullptr,
       [](const Services& s, CommandArgs&) { return check_for_update(s); }},
      {"download_update",
       {},
       nullptr,
       [](const Services& s, CommandArgs&) { return download_update(s); }},
      {"install_downloaded_update",
       {},
       nullptr,
       [](const Services& s, CommandArgs&) { return install_downloaded_update(s); }},
      {"test_answer_after", kTestAnswerArgs, nullptr,
       [](const Services&, CommandArgs& c) { return test_answer_after(c); }, nullptr, true},
  });
  // Every row runs one way: at once, started at once, or as a task.
  static_assert(std::ranges::all_of(table, [](const Entry& e) {
    return (e.sync != nullptr) + (e.task != nullptr) + (e.started != nullptr) == 1;
  }));
  return table;
}

const Entry* find_entry(std::string_view name, bool test_commands) {
  for (const auto& entry : command_table()) {
    if (entry.name == name) return entry.test_only && !test_commands ? nullptr : &entry;
  }
  return nullptr;
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::optional<std::span<const ArgSpec>> command_arg_specs(std::string_view name) {
  const Entry* entry = find_entry(name, true);
  if (!entry) return std::nullopt;
  return entry->args;
}

bool dispatch_command(const Services& services, Invocation& call) {
  const Entry* entry = find_entry(call.name, services.test_commands);
  if (!entry) return false;
  if (entry->sync) {
    call.responder.answer(entry->sync(services, call.args));
    return true;
  }
  if (entry->started) {
    entry->started(services, call.args, call.responder);
    return true;
  }
  // The task owns the whole call; nobody awaits or cancels it.
  auto body = entry->task;
  (void)services.runtime->spawn([services, body, args = std::move(call.args),
                                 responder = call.responder]() mutable -> Result<bool> {
    responder.answer(body(services, args));
    return true;
  });
  return true;
}

}  // namespace vz::bridge
