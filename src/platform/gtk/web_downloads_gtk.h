// The web view downloads nothing by itself: the pages save files only through the shell's export
// commands. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vz::platform::gtk {

// Cancels every download of `context` the moment it starts, before a destination is chosen, so
// nothing is written, replaced or removed anywhere; each one is logged.
void refuse_downloads(WebKitWebContext* context);

}  // namespace vz::platform::gtk
