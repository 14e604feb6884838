// A window's page outlives its web process: when the process that draws it ends (a crash, a kill,
// the system reclaiming memory), the view shows its page again in a new one. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace vz::platform::gtk {

// Watches `view` for as long as it lives. At each end of its web process the page that
// `shown_page` names then is loaded again; once the process has ended kLimit times within
// kWindow, `failure_page` (the shell's own page of the failure, with "?reason=N" appended) is
// shown instead, so a page that kills its process on every load does not loop.
void recover_web_process(WebKitWebView* view, std::function<std::string()> shown_page,
                         std::string failure_page);

}  // namespace vz::platform::gtk
