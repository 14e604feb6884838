// When one of WebKit's helper processes dies in its first instant (at start, or as the
// replacement of a dead web process), before it has told the shell its process id, WebKit's
// launcher raises a fatal GLib error, which no handler can survive: the process ends right after
// the log writer has run. Here the writer turns that end into an orderly one: the shell's exit
// sequence, then the same program started anew in the same process, which shows its window and
// page again with a backend of its own.
#pragma once

#include <functional>

#include "platform/gtk/web_recovery_gtk.h"

namespace vz::platform::gtk {

// Installs the program's GLib log writer; every other message goes to GLib's default writer.
// `end_program` runs the exit sequence without ending the process, or answers false when the
// sequence is under way already (the process is then ended by it). `ends` counts the helper's
// end as one more end of the web process and hands the count to the new image. Call once, before
// WebKit starts a helper; both stay alive for the rest of the process.
void relaunch_on_helper_failure(std::function<bool()> end_program, WebProcessEnds& ends);

}  // namespace vz::platform::gtk
