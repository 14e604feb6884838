// How the shell's frameless window meets the desktop it runs on, X or Wayland: the application id
// that ties it to its desktop entry, decorations drawn by nobody but the page, a size that fits a
// small screen, and a presentation the compositor honours. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace vz::platform::gtk {

// After the toolkit's start (which sets a class of its own) and before any window is made: `id`
// becomes the Wayland application id and both parts of the X window class, so that the desktop
// finds the entry and icon named after it.
void name_application(const std::string& id);

// The window draws its own title bar and borders: no compositor adds its own, on Wayland
// included, where an undecorated window would otherwise ask for server-side decorations.
void decorate_on_client_side(GtkWindow* window);

// Sizes the unshown window: `width` × `height` at first and no smaller than the minimum, both
// cut to the work area of the monitor it opens on where that is smaller, so that the whole window
// (and every control of its title bar) stays on the screen.
void size_within_work_area(GtkWindow* window, int width, int height, int min_width, int min_height);

// Shows and focuses the window for a launch that carried the desktop's activation token `token`
// (empty when it had none): a Wayland compositor raises a window only with a token it issued.
void present_for_launch(GtkWindow* window, const std::string& token);

}  // namespace vz::platform::gtk
