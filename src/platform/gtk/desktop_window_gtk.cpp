#include "platform/gtk/desktop_window_gtk.h"

#include <algorithm>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vz::platform::gtk {

void name_application(const std::string& id) {
  if (id.empty()) return;
  g_set_prgname(id.c_str());
  // Without it GDK capitalises the program name for the class.
  gdk_set_program_class(id.c_str());
}

void decorate_on_client_side(GtkWindow* window) {
  // After the toolkit's own realize, which announces the server-side mode for an undecorated
  // window; the mode is sent to the compositor when the surface is mapped.
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
#ifdef GDK_WINDOWING_WAYLAND
                           GdkWindow* gdk = gtk_widget_get_window(widget);
                           if (gdk && GDK_IS_WAYLAND_WINDOW(gdk)) {
                             gdk_wayland_window_announce_csd(gdk);
                           }
#else
                           (void)widget;
#endif
                         }),
                         nullptr);
}

void size_within_work_area(GtkWindow* window, int width, int height, int min_width,
                           int min_height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) {
      width = std::min(width, area.width);
      height = std::min(height, area.height);
      min_width = std::min(min_width, area.width);
      min_height = std::min(min_height, area.height);
    }
  }
  gtk_window_set_default_size(window, width, height);
  // A size request on the window is a minimum the window manager has to respect.
  gtk_widget_set_size_request(GTK_WIDGET(window), min_width, min_height);
}

void present_for_launch(GtkWindow* window, const std::string& token) {
  if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      // Taken by the next focus request, which hands it to the compositor's activation.
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    } else
#endif
    {
      // On X the launch's id carries the time of the user's action, which focus stealing
      // prevention weighs.
      gtk_window_set_startup_id(window, token.c_str());
    }
  }
  gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

}  // namespace vz::platform::gtk
