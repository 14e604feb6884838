// A display connection that goes away (the X server or the Wayland compositor ended, a remote
// session dropped) is a normal end of a session: the shell ends through its own exit sequence
// instead of the toolkit's exit(1). Main thread only.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <string>

namespace vz::platform::gtk {

// From now on, the loss of `display` calls `on_lost` once on the main thread with the display's
// name, before the toolkit sees it. `on_lost` is expected to end the process; should it return,
// the toolkit ends it as it would have.
void watch_display_loss(GdkDisplay* display, std::function<void(const std::string&)> on_lost);

}  // namespace vz::platform::gtk
