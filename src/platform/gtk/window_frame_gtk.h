// What the system frame would do for a frameless window: resize bands at its borders, and window
// drags asked for by the page's own title bar. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "util/result.h"

namespace vz::platform::gtk {

// Puts `view` into the frame of `window` and returns the widget to add to the window in its
// place. With `resize_bands`, every border of the window resizes it while it is neither
// maximized nor full screen. Watches the pointer on `view` for the page's drags.
GtkWidget* frame_web_view(GtkWindow* window, GtkWidget* view, bool resize_bands);

// The page asked to drag the window on a press of its own. The window manager gets the pointer
// only once it has moved past the drag threshold with the button held, so that a click or a
// double click stays with the page.
util::Status begin_page_drag(GtkWindow* window);

}  // namespace vz::platform::gtk
