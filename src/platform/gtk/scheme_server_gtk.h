// The shell's own scheme on a WebKit context: every page, script, style and file of the shell is
// asked for under it and answered from the program itself.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_host.h"

namespace vz::platform::gtk {

struct SchemeServer {
  // The path with its query, and the request's If-None-Match header (empty when it has none);
  // nullopt answers "not found". Main thread.
  std::function<std::optional<SchemeResponse>(std::string_view path,
                                              std::string_view if_none_match)>
      answer;
  // Test builds only: told of each request and answer. Empty in a release.
  std::function<void(std::string_view step)> trace;
};

// Serves `scheme` on `context` for as long as the context lives, as a secure scheme whose
// answers may be read across origins under the page's own policy.
void serve_scheme(WebKitWebContext* context, const std::string& scheme, SchemeServer server);

}  // namespace vz::platform::gtk
