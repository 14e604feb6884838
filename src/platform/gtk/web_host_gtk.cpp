// The window and web-view host on GTK 3 + WebKitGTK: the wiring of the window, its view, the
// shell's scheme (scheme_server_gtk.cpp) and the bridge (bridge_transport_gtk.cpp).
//
// Threading: every GTK/WebKit call happens on the main thread. Replies and events may be produced
// on any thread; they are marshalled to the main loop through idle sources. No exception may
// cross into GLib: every callback body runs inside gtk::no_throw_into_c.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/bridge_transport_gtk.h"
#include "platform/gtk/desktop_window_gtk.h"
#include "platform/gtk/display_loss_gtk.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/main_loop_gtk.h"
#include "platform/gtk/no_throw_into_c.h"
#include "platform/gtk/scheme_server_gtk.h"
#include "platform/gtk/web_downloads_gtk.h"
#include "platform/gtk/web_drop_gtk.h"
#include "platform/gtk/web_menu_gtk.h"
#include "platform/gtk/web_network_gtk.h"
#include "platform/gtk/web_recovery_gtk.h"
#include "platform/gtk/web_relaunch_gtk.h"
#include "platform/gtk/window_frame_gtk.h"
#include "platform/web_host.h"
#include "util/log.h"

namespace vz::platform {
namespace {

using gtk::GErrorPtr;
using gtk::GObjectPtr;
using gtk::no_throw_into_c;

// The shell's own page for a web process that keeps ending.
constexpr const char* kFailurePage = "/static/crashed.html";

// Declared ahead of its definition because Window stores a back pointer to its host.
class GtkWebHost;

// One per window label, owned through a unique_ptr in windows_. Its address is passed as user data
// to every signal handler and is captured by the bridge and recovery lambdas, so it must not move;
// the heap allocation keeps it at a fixed address while the map changes.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;
  GtkWebHost* host = nullptr;
  // Starts as spec.url before anything commits, so there is a page to return to even if the very
  // first commit is refused.
  std::string shown_uri;  // the shell page the main frame last committed; main thread only
  // Owned by the window so it lives exactly as long as the window entry.
  std::unique_ptr<gtk::BridgeTransport> bridge;
};

class GtkWebHost final : public WebHost {
 public:
  // Only stores its arguments; init() must succeed before any other member is used, and
  // make_web_host enforces that.
  GtkWebHost(HostOptions options, HostCallbacks callbacks)
      : options_(std::move(options)), callbacks_(std::move(callbacks)) {}

  // The order matters. GTK must open the display before any other toolkit call, the web context
  // must exist before the scheme, proxy and download settings are applied to it, and everything is
  // set on the shared context before any view is created. A lost display asks the shell to exit
  // with code 0.
  util::Status init() {
    if (!gtk_init_check(nullptr, nullptr)) return util::err("cannot open the display");
    gtk::name_application(options_.application_id);
    gtk::watch_display_loss(gdk_display_get_default(), [this](const std::string& name) {
      util::log_err("sidecar", "lost the display " + name + "; ending");
      if (callbacks_.on_exit_requested) callbacks_.on_exit_requested(0);
    });
    mark("toolkit ready");
    web_ends_.inherit();
    gtk::relaunch_on_helper_failure(
        [this] { return callbacks_.on_restart_needed && callbacks_.on_restart_needed(); },
        web_ends_);
    // Every window's view is created with this one context, so the scheme handler and the proxy
    // and download settings applied here reach all windows.
    context_.reset(webkit_web_context_new());
    gtk::use_no_proxy(context_.get());
    // The web-process mark is wired only when tracing is on, so untraced runs connect no extra
    // handler.
    if (options_.trace) {
      g_signal_connect_swapped(context_.get(), "initialize-web-extensions",
                               G_CALLBACK(+[](GtkWebHost* host) { host->mark("web process"); }),
                               this);
    }
    gtk::serve_scheme(context_.get(), options_.scheme,
                      {callbacks_.on_scheme_request, options_.trace});
    gtk::refuse_downloads(context_.get());
    install_signal_handlers();
    mark("web context ready");
    return {};
  }

  // Builds the page side first: a content manager carrying the bridge and user scripts, then the
  // view made with it, then the toplevel window that frames the view. The entry goes into windows_
  // only after all of this, so find() and emit() never reach a half-built window.
  util::Status create_window(const WindowSpec& spec) override {
    if (has_window(spec.label)) return util::err("a window labelled " + spec.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->host = this;
    w->shown_uri = spec.url;

    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    auto bridge = gtk::BridgeTransport::connect(
        ucm.get(), options_.origin + "/*", [w = w.get()](MessageText frame, ReplyFn reply) {
          w->host->on_call(*w, std::move(frame), std::move(reply));
        });
    if (!bridge) return util::err(bridge.error());
    w->bridge = std::move(*bridge);
    add_user_scripts(ucm.get(), spec.label);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                           "user-content-manager", ucm.get(), nullptr));
    w->bridge->answer_into(w->view);
    mark("web view created");
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkWebHost::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkWebHost::on_load_changed), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkWebHost::on_create), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkWebHost::on_web_crash),
                     w.get());
    // The URL this returns, not spec.url directly, is the one loaded first below. The lambda reads
    // shown_uri at call time, so it always sees the last committed shell page.
    const std::string first_page = gtk::recover_web_process(
        w->view, web_ends_, [w = w.get()] { return w->shown_uri; }, options_.origin + kFailurePage,
        spec.url);
    gtk::restrict_context_menu(w->view);
    // Without a page-supplied drop handler, file drops are taken from WebKit. The predicate
    // captures this, so the host must outlive the view.
    if (!spec.file_drop_handler) {
      gtk::take_file_drops(
          w->view, [this](std::string_view uri) { return is_shell_page(uri); }, gtk::kBridgeWorld);
    }

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk::size_within_work_area(w->window, spec.width, spec.height, spec.min_width, spec.min_height);
    gtk_window_set_resizable(w->window, spec.resizable);
    gtk_window_set_decorated(w->window, spec.decorations);
    if (!spec.decorations) gtk::decorate_on_client_side(w->window);
    if (!spec.icon_png.empty()) set_icon(w->window, spec);
    // The resize frame is asked for only when the window is resizable and has no system
    // decorations, since there are then no toolkit borders to resize by.
    gtk_container_add(
        GTK_CONTAINER(w->window),
        gtk::frame_web_view(w->window, GTK_WIDGET(w->view), spec.resizable && !spec.decorations));
    // The close button goes to on_delete, which leaves the decision to the shell.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkWebHost::on_delete), w.get());

    mark("first page asked for");
    webkit_web_view_load_uri(w->view, first_page.c_str());
    // The first page is asked for before the window is shown, so loading can start while the
    // window maps; hidden windows still load.
    if (spec.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
    mark("window shown");

    // has_window and this insertion take the lock separately; the lock here only guards the map
    // for other threads' readers.
    std::lock_guard lock(windows_mutex_);
    windows_[spec.label] = std::move(w);
    return {};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(windows_mutex_);
    return windows_.count(std::string(label)) > 0;
  }

  // Close does not destroy anything: it asks the shell through on_close_requested, exactly as the
  // title-bar button does.
  util::Status window_op(std::string_view label, WindowOp op) override {
    Window* w = find(label);
    if (!w) return util::err("window not found: " + std::string(label));
    GtkWindow* win = w->window;
    switch (op) {
      case WindowOp::Show:
        gtk_widget_show(GTK_WIDGET(win));
        break;
      case WindowOp::Unminimize:
        gtk_window_deiconify(win);
        break;
      case WindowOp::SetFocus:
        gtk_window_present_with_time(win, GDK_CURRENT_TIME);
        break;
      case WindowOp::Close:
        if (callbacks_.on_close_requested) callbacks_.on_close_requested(w->label);
        break;
      case WindowOp::Minimize:
        gtk_window_iconify(win);
        break;
      case WindowOp::Maximize:
        gtk_window_maximize(win);
        break;
      case WindowOp::Unmaximize:
        gtk_window_unmaximize(win);
        break;
      case WindowOp::ToggleMaximize:
        if (gtk_window_is_maximized(win)) {
          gtk_window_unmaximize(win);
        } else {
          gtk_window_maximize(win);
        }
        break;
      case WindowOp::StartDragging:
        // The only operation whose failure is reported; the others return success whatever the
        // toolkit does.
        return gtk::begin_page_drag(win);
    }
    return {};
  }

  util::Status present(std::string_view label, std::string_view token) override {
    Window* w = find(label);
    if (!w) return util::err("window not found: " + std::string(label));
    gtk::present_for_launch(w->window, std::string(token));
    return {};
  }

  // The GdkWindow state is read once up front. Before the window is realized there is no
  // GdkWindow, the state is zero, and is_minimized and is_fullscreen both answer false.
  util::Result<nlohmann::json> window_query(std::string_view label,
                                            std::string_view what) override {
    Window* w = find(label);
    if (!w) return util::err("window not found: " + std::string(label));
    GtkWindow* win = w->window;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (what == "is_maximized") return nlohmann::json(bool(gtk_window_is_maximized(win)));
    if (what == "is_minimized") return nlohmann::json(bool(state & GDK_WINDOW_STATE_ICONIFIED));
    if (what == "is_focused") return nlohmann::json(bool(gtk_window_is_active(win)));
    if (what == "is_visible") return nlohmann::json(bool(gtk_widget_get_visible(GTK_WIDGET(win))));
    if (what == "is_decorated") return nlohmann::json(bool(gtk_window_get_decorated(win)));
    if (what == "is_resizable") return nlohmann::json(bool(gtk_window_get_resizable(win)));
    if (what == "is_fullscreen") return nlohmann::json(bool(state & GDK_WINDOW_STATE_FULLSCREEN));
    if (what == "title") return nlohmann::json(std::string(gtk_window_get_title(win)));
    if (what == "scale_factor") {
      return nlohmann::json(double(gtk_widget_get_scale_factor(GTK_WIDGET(win))));
    }
    // Inner and outer size both come from gtk_window_get_size, converted to device pixels: 800 x
    // 600 at scale 2 reports 1600 x 1200.
    if (what == "inner_size" || what == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
      return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
    }
    // Any other name is an error rather than a null answer.
    return util::err("not supported by this host: " + std::string(what));
  }

  // An empty label broadcasts to every window. The label check and the script text are done on the
  // calling thread; the evaluation runs later on the main loop, over the windows present at that
  // moment.
  util::Status emit(std::string_view label, std::string_view event,
                    const nlohmann::json& payload) override {
    if (!label.empty() && !has_window(label)) {
      return util::err("window not found: " + std::string(label));
    }
    gtk::run_on_main_loop(
        [this, label = std::string(label), script = gtk::delivery_script(event, payload)] {
          // The lock is held while scripts are queued into each view, so the map cannot change
          // during the walk.
          std::lock_guard lock(windows_mutex_);
          for (auto& [name, w] : windows_) {
            if (!label.empty() && name != label) continue;
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
          }
        });
    return {};
  }

  void run_on_main(std::function<void()> fn) override { gtk::run_on_main_loop(std::move(fn)); }

  // Blocks in the GTK main loop; everything queued through run_on_main runs from inside it.
  void run() override { gtk_main(); }

 private:
  // Does nothing unless a trace callback was given.
  void mark(std::string_view step) const {
    if (options_.trace) options_.trace(step);
  }

  // Returns a raw pointer after the lock is released; that is sound because nothing in this host
  // removes an entry from windows_.
  Window* find(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Each bridge script is specialised for the window label, injected into the top frame only, at
  // document start, and only on shell-origin pages. The optional extra script runs at document
  // end, after the page has parsed.
  void add_user_scripts(WebKitUserContentManager* ucm, const std::string& label) {
    const std::string pattern = options_.origin + "/*";
    // A NULL-terminated allow list as WebKit expects; it borrows pattern, which outlives both
    // loops.
    const gchar* allow[] = {pattern.c_str(), nullptr};
    for (const auto& source : options_.bridge_scripts) {
      const std::string text = gtk::page_script(source, label);
      WebKitUserScript* s =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      // The content manager holds its own reference, so this one is released at once.
      webkit_user_script_unref(s);
    }
    if (!options_.extra_script.empty()) {
      WebKitUserScript* s = webkit_user_script_new(
          options_.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
  }

  static void set_icon(GtkWindow* win, const WindowSpec& spec) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    GError* raw = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), spec.icon_png.data(), spec.icon_png.size(), &raw);
    GErrorPtr write_error(raw);
    raw = nullptr;
    // Closed even after a failed write: a loader left open complains when it is finalized.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
    GErrorPtr close_error(raw);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pixbuf) {
      // The write error is preferred because a failed write makes the close error meaningless; "no
      // image" covers a load that produced neither a pixbuf nor an error.
      const GError* e = write_error ? write_error.get() : close_error.get();
      util::log_err("sidecar",
                    std::string("window icon unreadable: ") + (e ? e->message : "no image"));
      return;
    }
    // The loader owns the pixbuf; the window takes a reference of its own.
    gtk_window_set_icon(win, pixbuf);
  }

  // Each handler receives the raw host pointer, so the host must outlive the main loop.
  void install_signal_handlers() {
    // An ordinary termination request ends the shell through its exit sequence, so the backend
    // is stopped instead of being orphaned.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            no_throw_into_c("exit request", [&] {
              auto* host = static_cast<GtkWebHost*>(self);
              if (host->callbacks_.on_exit_requested) host->callbacks_.on_exit_requested(0);
            });
            // The source stays installed, so a second signal asks again.
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }

  // --- GLib callbacks -------------------------------------------------------------------------

  // Main thread: a page's call, from the window's bridge.
  void on_call(Window& w, MessageText frame, ReplyFn reply) {
    // The page URI is the view's current one, or empty if it has none. With no on_message
    // callback, the reply is sent at once, so the page's call does not wait forever.
    mark("bridge call");
    PageRequest req;
    req.window_label = w.label;
    const gchar* uri = webkit_web_view_get_uri(w.view);
    req.page_uri = uri ? uri : "";
    req.message = std::move(frame);
    if (callbacks_.on_message) {
      callbacks_.on_message(std::move(req), std::move(reply));
    } else {
      reply(R"({"err":"the shell does not answer commands"})");
    }
  }

  // The main frame shows the shell's own pages only: a drop, a link, a form, a script or a refresh
  // that would take it elsewhere is refused before anything is fetched. Links that leave the page
  // have gone to the URL opener before this. A decision does not say which frame it is for, and a
  // frame's own documents (srcdoc, about:blank) must load; the page's policy keeps other frames to
  // its own origin.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // Only navigation and new-window decisions are judged; responses and anything else get
    // WebKit's default handling. New-window actions can never pass, because allowed also requires
    // a plain navigation.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* w = static_cast<Window*>(data);
    std::string uri;
    bool allowed = false;
    // If the body throws, allowed stays false and the navigation is refused.
    no_throw_into_c("navigation policy", [&] {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* target =
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      uri = target ? target : "";
      allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                (w->host->is_shell_page(uri) || uri == "about:srcdoc" || uri == "about:blank");
    });
    if (allowed) return FALSE;
    log_refused(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The one way past the policy: the frame documents it lets through, asked for in the main
  // frame, commit at once. The window goes back to the shell page it showed.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    no_throw_into_c("load change", [&] {
      if (w->host->options_.trace) {
        static constexpr const char* kSteps[] = {"load started", "load redirected",
                                                 "load committed", "load finished"};
        if (unsigned(event) < std::size(kSteps)) w->host->mark(kSteps[event]);
      }
      if (event != WEBKIT_LOAD_COMMITTED) return;
      const gchar* committed = webkit_web_view_get_uri(view);
      const std::string uri = committed ? committed : "";
      if (w->host->is_shell_page(uri)) {
        w->shown_uri = uri;
        return;
      }
      log_refused(uri);
      webkit_web_view_load_uri(view, w->shown_uri.c_str());
    });
  }

  static void log_refused(const std::string& uri) {
    util::log_err("sidecar", "refused navigation to " + uri);
  }

  bool is_shell_page(std::string_view uri) const {
    const std::string& origin = options_.origin;
    if (!uri.starts_with(origin)) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
  }

  // Pages never open windows of their own; links meant for a new window go to the URL opener.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Only logs the numeric termination reason.
  static void on_web_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    util::log_err("sidecar",
                  "web content process ended (reason " + std::to_string(int(reason)) + ")");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    no_throw_into_c("close request", [&] {
      if (w->host->callbacks_.on_close_requested) w->host->callbacks_.on_close_requested(w->label);
    });
    // The shell decides: the exit sequence ends the process; the toolkit never destroys it.
    return TRUE;
  }

  HostOptions options_;
  HostCallbacks callbacks_;
  GObjectPtr<WebKitWebContext> context_;
  gtk::WebProcessEnds web_ends_;  // the host is never dropped while the process runs
  // Mutable so that the const has_window can lock it; it guards windows_ against emit and
  // has_window calls from other threads.
  mutable std::mutex windows_mutex_;
  // Keyed by window label, which create_window keeps unique.
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace

// If init fails, the host is destroyed here and only the error is returned; on success the host is
// handed back through the WebHost interface.
util::Result<std::unique_ptr<WebHost>> make_web_host(HostOptions options, HostCallbacks callbacks) {
  auto host = std::make_unique<GtkWebHost>(std::move(options), std::move(callbacks));
  if (auto st = host->init(); !st) return util::err(st.error());
  return std::unique_ptr<WebHost>(std::move(host));
}

}  // namespace vz::platform
