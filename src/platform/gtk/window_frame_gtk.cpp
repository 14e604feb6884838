// The frame of a frameless window: resize bands above the web view's borders, and the page's
// window drags.
//
// The bands are event boxes in an overlay above the web view, each with a window of its own: the
// pointer over a band never reaches WebKit, and the band's cursor is not overwritten by the
// cursor the page asks for, which WebKit sets on its own window some time after each motion.
//
// A page's drag request arrives through the bridge well after its press, often after the motion
// or the release that followed. The press, the motion past the threshold and the release are
// therefore watched here, on the web view before WebKit handles them, and the window manager is
// handed the pointer only for a press that is still held and has moved (or moves) far enough.
// Handing it over at the press would end the press for the page: a double click on the title
// bar would never reach it.
#include "platform/gtk/window_frame_gtk.h"

#include <array>

namespace vz::platform::gtk {
namespace {

constexpr int kBand = 5;     // thickness of the resize band, logical pixels
constexpr int kCorner = 16;  // length along each border that resizes at a corner

struct Frame {
  GtkWindow* window = nullptr;
  std::array<GtkWidget*, 4> bands{};

  // The primary-button press on the web view that a drag request would take, while it is held.
  bool held = false;
  bool double_press = false;  // the held press is the second of a double click
  bool past_threshold = false;
  bool drag_requested = false;
  guint button = 0;
  double press_x = 0, press_y = 0;  // root coordinates
  guint32 last_time = GDK_CURRENT_TIME;
};

constexpr const char* kFrameKey = "vz-window-frame";

Frame* frame_of(GtkWindow* window) {
  return static_cast<Frame*>(g_object_get_data(G_OBJECT(window), kFrameKey));
}

void forget_press(Frame* f) {
  f->held = false;
  f->double_press = false;
  f->past_threshold = false;
  f->drag_requested = false;
}

void hand_drag_to_window_manager(Frame* f) {
  const guint button = f->button;
  // From the point pressed: the window manager keeps that point of the window under the pointer.
  const int x = int(f->press_x), y = int(f->press_y);
  const guint32 time = f->last_time;
  // The window manager takes the pointer: this press ends here for the page.
  forget_press(f);
  gtk_window_begin_move_drag(f->window, gint(button), x, y, time);
}

// --- the web view's pointer, before WebKit -------------------------------------------------------

gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* f = static_cast<Frame*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
    // Follows the plain press it belongs to.
    f->double_press = f->held;
    return FALSE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  forget_press(f);
  f->held = true;
  f->button = event->button;
  f->press_x = event->x_root;
  f->press_y = event->y_root;
  f->last_time = event->time;
  return FALSE;
}

gboolean on_view_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto* f = static_cast<Frame*>(data);
  if (!f->held) return FALSE;
  if (!(event->state & GDK_BUTTON1_MASK)) {
    // The release went elsewhere.
    forget_press(f);
    return FALSE;
  }
  f->last_time = event->time;
  if (!f->past_threshold) {
    f->past_threshold = gtk_drag_check_threshold(view, int(f->press_x), int(f->press_y),
                                                 int(event->x_root), int(event->y_root));
  }
  if (f->past_threshold && f->drag_requested) hand_drag_to_window_manager(f);
  return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* f = static_cast<Frame*>(data);
  if (event->button == f->button) forget_press(f);
  return FALSE;
}

gboolean on_view_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  forget_press(static_cast<Frame*>(data));
  return FALSE;
}

// --- the resize bands ----------------------------------------------------------------------------

// The border under a point of the window (window coordinates), or false off every band.
bool edge_at(int x, int y, int width, int height, GdkWindowEdge* edge) {
  const bool left = x < kBand, right = x >= width - kBand;
  const bool top = y < kBand, bottom = y >= height - kBand;
  if (!left && !right && !top && !bottom) return false;
  // Along a border, the last kCorner pixels before a corner take the neighbouring border too.
  const bool west = left || ((top || bottom) && x < kCorner);
  const bool east = !west && (right || ((top || bottom) && x >= width - kCorner));
  const bool north = top || ((left || right) && y < kCorner);
  const bool south = !north && (bottom || ((left || right) && y >= height - kCorner));
  if (north) {
    *edge = west ? GDK_WINDOW_EDGE_NORTH_WEST
                 : (east ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH);
  } else if (south) {
    *edge = west ? GDK_WINDOW_EDGE_SOUTH_WEST
                 : (east ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH);
  } else {
    *edge = west ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
  }
  return true;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

// The border under a pointer event on a band.
bool band_edge(Frame* f, double x_root, double y_root, GdkWindowEdge* edge) {
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(f->window));
  if (!top) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(top, &ox, &oy);
  return edge_at(int(x_root) - ox, int(y_root) - oy,
                 gtk_widget_get_allocated_width(GTK_WIDGET(f->window)),
                 gtk_widget_get_allocated_height(GTK_WIDGET(f->window)), edge);
}

// Shows the cursor of the border under the pointer. The pointer may come onto a band with no
// motion on it, so every entry sets it too.
void point_at(Frame* f, GtkWidget* band, double x_root, double y_root) {
  GdkWindow* own = gtk_widget_get_window(band);
  GdkWindowEdge edge{};
  if (!own || !band_edge(f, x_root, y_root, &edge)) return;
  // The name last set stands for the band's cursor: the names are static texts.
  const char* name = cursor_name(edge);
  if (g_object_get_data(G_OBJECT(band), "vz-cursor") == name) return;
  if (GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(own), name)) {
    gdk_window_set_cursor(own, cursor);
    g_object_unref(cursor);
    g_object_set_data(G_OBJECT(band), "vz-cursor", const_cast<char*>(name));
  }
}

gboolean on_band_motion(GtkWidget* band, GdkEventMotion* event, gpointer data) {
  point_at(static_cast<Frame*>(data), band, event->x_root, event->y_root);
  return TRUE;
}

gboolean on_band_enter(GtkWidget* band, GdkEventCrossing* event, gpointer data) {
  point_at(static_cast<Frame*>(data), band, event->x_root, event->y_root);
  return TRUE;
}

gboolean on_band_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* f = static_cast<Frame*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  GdkWindowEdge edge{};
  if (!band_edge(f, event->x_root, event->y_root, &edge)) return TRUE;
  gtk_window_begin_resize_drag(f->window, edge, gint(event->button), int(event->x_root),
                               int(event->y_root), event->time);
  return TRUE;
}

gboolean on_band_other(GtkWidget*, GdkEvent*, gpointer) {
  return TRUE;
}

// A maximized or full-screen window has no border to resize it by.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* f = static_cast<Frame*>(data);
  constexpr auto fixed = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  const bool show = !(event->new_window_state & fixed);
  for (GtkWidget* band : f->bands)
    gtk_widget_set_visible(band, show);
  return FALSE;
}

GtkWidget* make_band(Frame* f, GtkAlign halign, GtkAlign valign) {
  GtkWidget* band = gtk_event_box_new();
  gtk_widget_set_halign(band, halign);
  gtk_widget_set_valign(band, valign);
  gtk_widget_set_size_request(band, halign == GTK_ALIGN_FILL ? -1 : kBand,
                              valign == GTK_ALIGN_FILL ? -1 : kBand);
  gtk_widget_add_events(band, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                  GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
  g_signal_connect(band, "motion-notify-event", G_CALLBACK(on_band_motion), f);
  g_signal_connect(band, "enter-notify-event", G_CALLBACK(on_band_enter), f);
  g_signal_connect(band, "button-press-event", G_CALLBACK(on_band_press), f);
  g_signal_connect(band, "button-release-event", G_CALLBACK(on_band_other), f);
  g_signal_connect(band, "scroll-event", G_CALLBACK(on_band_other), f);
  return band;
}

}  // namespace

GtkWidget* frame_web_view(GtkWindow* window, GtkWidget* view, bool resize_bands) {
  auto* f = new Frame;
  f->window = window;
  // The frame lives as long as the window.
  g_object_set_data_full(G_OBJECT(window), kFrameKey, f,
                         [](gpointer p) { delete static_cast<Frame*>(p); });

  g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_press), f);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_view_motion), f);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_release), f);
  g_signal_connect(view, "grab-broken-event", G_CALLBACK(on_view_grab_broken), f);
  if (!resize_bands) return view;

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  f->bands = {
      make_band(f, GTK_ALIGN_FILL, GTK_ALIGN_START), make_band(f, GTK_ALIGN_FILL, GTK_ALIGN_END),
      make_band(f, GTK_ALIGN_START, GTK_ALIGN_FILL), make_band(f, GTK_ALIGN_END, GTK_ALIGN_FILL)};
  for (GtkWidget* band : f->bands)
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), band);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), f);
  return overlay;
}

util::Status begin_page_drag(GtkWindow* window) {
  Frame* f = frame_of(window);
  if (!f) return util::err("the window has no frame to drag by");
  // A press that has ended, or the second press of a double click, drags nothing.
  if (!f->held || f->double_press) return {};
  f->drag_requested = true;
  if (f->past_threshold) hand_drag_to_window_manager(f);
  return {};
}

}  // namespace vz::platform::gtk
