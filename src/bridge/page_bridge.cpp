#include "bridge/page_bridge.h"

#include <map>

#include "bridge/access_list.h"
#include "bridge/bridge_message.h"
#include "bridge/dispatcher.h"
#include "bridge/responder.h"
#include "platform/url_opener.h"
#include "platform/web_host.h"
#include "sidecar/failed_start.h"
#include "util/identity.h"

namespace vz::bridge {
namespace {

using Json = nlohmann::json;

const std::map<std::string_view, platform::WindowOp>& window_ops() {
  static const std::map<std::string_view, platform::WindowOp> ops = {
      {"close", platform::WindowOp::Close},
      {"minimize", platform::WindowOp::Minimize},
      {"maximize", platform::WindowOp::Maximize},
      {"unmaximize", platform::WindowOp::Unmaximize},
      {"toggle_maximize", platform::WindowOp::ToggleMaximize},
      {"internal_toggle_maximize", platform::WindowOp::ToggleMaximize},
      {"start_dragging", platform::WindowOp::StartDragging},
  };
  return ops;
}

std::string target_label(const Json& args, const std::string& caller) {
  if (args.is_object()) {
    if (auto it = args.find("label"); it != args.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return caller;
}

bool is_backend_error(const Json& args) {
  if (!args.is_object()) return false;
  const auto it = args.find("event");
  return it != args.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "backend-error";
}

util::Result<Json> status_to_null(const util::Status& st) {
  if (!st) return util::err(st.error());
  return Json(nullptr);
}

// The host's and plugins' commands that the pages use, run on the main thread.
util::Result<Json> run_plugin_command(const Services& s, std::string_view key, const Json& args,
                                      const std::string& caller) {
  const auto bar = key.find('|');
  const std::string_view group = key.substr(7, bar - 7);  // after "plugin:"
  const std::string_view name = key.substr(bar + 1);
  if (group == "event") {
    if (name == "listen" || name == "unlisten") {
      // Listeners live in the page; the shell delivers every event to every page it names.
      const Json id =
          args.is_object() && args.contains("eventId") ? args["eventId"] : Json(nullptr);
      if (name == "listen" && caller == util::kMainWindow && is_backend_error(args)) {
        // A start can fail before the start page listens (even before it has loaded): the page's
        // bridge gives the kept failure to a listener that the sent event has not reached.
        if (auto failed = s.failed_start->text()) {
          return Json{{"eventId", id}, {"payload", *failed}};
        }
      }
      return id;
    }
    if (name == "emit" || name == "emit_to") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return util::err("invalid args `event` for command `" + std::string(name) +
                         "`: expected an event name");
      }
      const std::string target =
          name == "emit_to" && args.contains("target") && args["target"].is_string()
              ? args["target"].get<std::string>()
              : std::string();
      return status_to_null(s.host->emit(target, args["event"].get<std::string>(),
                                         args.value("payload", Json(nullptr))));
    }
  }
  if (group == "window") {
    const std::string label = target_label(args, caller);
    if (auto it = window_ops().find(name); it != window_ops().end()) {
      return status_to_null(s.host->window_op(label, it->second));
    }
    return s.host->window_query(label, name);
  }
  if (group == "opener" && name == "open_url") {
    return status_to_null(s.opener->open_url(args["url"].get<std::string>()));
  }
  if (group == "app") {
    if (name == "version") return Json(s.version);
    if (name == "name") return Json(s.product_name);
    if (name == "identifier") return Json(s.identifier);
    if (name == "host_version") return Json("1.0.0");
    if (name == "supports_multiple_windows") return Json(false);
  }
  return util::err("not supported by this host: " + std::string(key));
}

}  // namespace

bool is_local_page(std::string_view page_uri) {
  const std::string prefix = std::string(util::kOrigin) + "/";
  return page_uri.substr(0, prefix.size()) == prefix;
}

void handle_page_message(const Services& services, platform::PageRequest request,
                         platform::ReplyFn reply) {
  Responder responder(std::move(reply));
  auto message = read_bridge_message(request.message.view());
  if (!message) {
    responder.error("the call is not a command");
    return;
  }
  const std::string& cmd = message->cmd;
  const auto origin = is_local_page(request.page_uri) ? Origin::Local : Origin::Remote;
  const auto& list = *services.access;
  const auto decision = check_call(list, cmd, request.window_label, request.window_label, origin);
  switch (decision.kind) {
    case Decision::Refused:
      responder.error(decision.refusal);
      return;
    case Decision::Passthrough:
      // Results are never handed out in pieces here: nothing waits in a channel.
      responder.error("no channel data");
      return;
    case Decision::Plugin: {
      // The host's own commands take small, free-form arguments: plain JSON values.
      const Json args = message->args_text.empty()
                            ? Json::object()
                            : Json::parse(message->args_text, nullptr, false);
      if (args.is_discarded()) {
        responder.error("the call is not a command");
        return;
      }
      if (auto st = check_scope(list, *decision.entry, args); !st) {
        responder.error(st.error());
        return;
      }
      responder.answer(run_plugin_command(services, cmd, args, request.window_label));
      return;
    }
    case Decision::AppCommand: {
      // The arguments hold all the command needs: the text goes before the body runs, so a large
      // export is not held twice while it is written.
      message->args_text = {};
      request.message = {};
      Invocation call{std::move(message->cmd), std::move(message->args), request.window_label,
                      responder};
      if (!dispatch_command(services, call)) responder.error(command_not_found_text(call.name));
      return;
    }
  }
}

}  // namespace vz::bridge
