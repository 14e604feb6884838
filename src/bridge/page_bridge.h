// Where every call of a page arrives: the access list decides, then the call goes to the shell's
// dispatcher or to one of the host's own commands (events, window controls, the URL opener).
#pragma once

#include <string>
#include <string_view>

#include "bridge/services.h"
#include "platform/web_host.h"

namespace vz::bridge {

// Main thread. Answers through `reply` exactly once (now, or later from a task).
void handle_page_message(const Services& services, platform::PageRequest request,
                         platform::ReplyFn reply);

// The page's origin as the access list sees it: the shell's own origin, or any other.
bool is_local_page(std::string_view page_uri);

}  // namespace vz::bridge
