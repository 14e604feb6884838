// The toolkit ends the process by itself when its display connection breaks: on Wayland with
// _exit(1) from its event source (where a flush before the poll, or the read after it, fails), on
// X from Xlib's I/O error handler. Neither leaves a way back, so the connection's own socket is
// watched by a source of higher priority than the toolkit's events. GLib prepares and checks the
// sources of a turn in order of priority and goes no further once one is ready: when the peer
// has hung up, this source is ready in its prepare (before the toolkit's would flush) or in its
// check (after the poll, before the toolkit's would read), and the toolkit's source is not
// touched in that turn. On X, a break found inside a synchronous Xlib call reaches the I/O error
// handler first: that handler is replaced by one that takes the same way.
#include "platform/gtk/display_loss_gtk.h"

#include <poll.h>

#include <utility>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace vz::platform::gtk {
namespace {

struct Watch {
  std::string name;
  std::function<void(const std::string&)> on_lost;
  bool fired = false;
};

// One display per process: the shell opens only the default one.
Watch* g_watch = nullptr;

void lost() {
  Watch* w = g_watch;
  if (!w || w->fired) return;
  w->fired = true;
  try {
    w->on_lost(w->name);
  } catch (...) {
    // Nothing may cross back into the toolkit; it ends the process as it would have.
  }
}

struct HangUpSource {
  GSource base;
  int fd;
  gpointer tag;
};

bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

gboolean hang_up_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return hung_up(reinterpret_cast<HangUpSource*>(source)->fd);
}

gboolean hang_up_check(GSource* source) {
  auto* s = reinterpret_cast<HangUpSource*>(source);
  return (g_source_query_unix_fd(source, s->tag) & (G_IO_HUP | G_IO_ERR)) != 0;
}

gboolean hang_up_dispatch(GSource*, GSourceFunc, gpointer) {
  lost();
  return G_SOURCE_REMOVE;
}

GSourceFuncs hang_up_funcs = {hang_up_prepare, hang_up_check, hang_up_dispatch,
                              nullptr,         nullptr,       nullptr};

#ifdef GDK_WINDOWING_X11
int on_x_io_error(Display*) {
  lost();
  // Xlib ends the process when this returns.
  return 0;
}
#endif

int connection_fd(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(on_x_io_error);
    return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
  }
#endif
  return -1;
}

}  // namespace

void watch_display_loss(GdkDisplay* display, std::function<void(const std::string&)> on_lost) {
  if (!display || g_watch) return;
  const char* name = gdk_display_get_name(display);
  g_watch = new Watch{name ? name : "", std::move(on_lost)};  // lives as long as the process
  const int fd = connection_fd(display);
  if (fd < 0) return;
  GSource* source = g_source_new(&hang_up_funcs, sizeof(HangUpSource));
  auto* s = reinterpret_cast<HangUpSource*>(source);
  s->fd = fd;
  s->tag = g_source_add_unix_fd(source, fd, GIOCondition(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_attach(source, nullptr);
  g_source_unref(source);  // the main context holds it
}

}  // namespace vz::platform::gtk
