// The one handler of the shell's own commands. It matches the name, decodes the arguments in the
// command table's order, and either runs a synchronous body at once on the calling (main) thread,
// starts one there that answers when the desktop does (a notification), or hands the call to a
// task on the async runtime; every call is answered exactly once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/command_args.h"
#include "bridge/responder.h"
#include "bridge/services.h"

namespace vz::bridge {

struct Invocation {
  std::string name;
  CommandArgs args;  // decoded for this command (see command_arg_specs)
  std::string window_label;
  Responder responder;
};

// True when the name is one of the shell's commands (the call is then answered); false when it is
// not, and the caller rejects it with `command_not_found_text`.
bool dispatch_command(const Services& services, Invocation& call);

std::string command_not_found_text(std::string_view name);

// The arguments that a command of the table takes, in the order they are decoded; nullopt for a
// name that is not in the table.
std::optional<std::span<const ArgSpec>> command_arg_specs(std::string_view name);

// The build platform's fixed answer of get_os_info.
inline constexpr const char* kOsInfo = "Linux x64";

}  // namespace vz::bridge
