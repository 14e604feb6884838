// Work handed to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace vz::platform::gtk {

// Any thread: runs `fn` on the main loop, always through an idle source of the default context,
// never at once: g_main_context_invoke would run it on the calling thread whenever that thread
// can acquire the context for a moment.
void run_on_main_loop(std::function<void()> fn);

}  // namespace vz::platform::gtk
