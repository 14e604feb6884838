// The window and web-view host on GTK 3 + WebKitGTK.
//
// Threading: every GTK/WebKit call happens on the main thread. Replies and events may be produced
// on any thread; they are marshalled to the main loop through idle sources. No exception may
// cross into GLib: every callback body is wrapped and turned into a logged failure.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/gtk/desktop_window_gtk.h"
#include "platform/gtk/display_loss_gtk.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/web_downloads_gtk.h"
#include "platform/gtk/web_drop_gtk.h"
#include "platform/gtk/web_menu_gtk.h"
#include "platform/gtk/web_network_gtk.h"
#include "platform/gtk/web_recovery_gtk.h"
#include "platform/gtk/window_frame_gtk.h"
#include "platform/web_host.h"
#include "util/log.h"

namespace vz::platform {
namespace {

using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr const char* kHandlerName = "vovezaraza";
// The shell's own page for a web process that keeps ending.
constexpr const char* kFailurePage = "/static/crashed.html";
// The script world that alone holds the bridge's message handler. A script message does not say
// which frame sent it, and a handler of the pages' own world is reachable from every frame, so the
// handler lives in a world of its own where only the relay below runs, injected into the top
// frame of the shell's pages only. The pages' frames, of any origin, have no way to the handler.
constexpr const char* kBridgeWorld = "vovezaraza-bridge";

// The relay of the bridge world: takes the calls that the bridge's core module dispatches on the
// top document as "vovezaraza:call" events and answers each with a "vovezaraza:reply" event.
// Only plain data crosses between the worlds: a call's detail object {id, frame} reaches this
// world as a copy, its frame (a text, or an array of texts) goes on to the shell behind a key of
// this document's own, and a reply is a text. A cancelled call event tells the core module that
// the relay took it. A frame other than the top one cannot dispatch on this document unless it is
// of the page's own origin, and such a frame can run script in the page anyway.
//
// The shell answers by running __vzAnswer in this world with [key, envelope] or [key, null,
// error] pairs, never through a script value of the message: the web view drops a message's
// script context on a timer of its own, and one kept for a slow answer outlived it. A key starts
// with a random prefix of its document, so an answer for a document that has gone finds no call
// in the next one.
constexpr const char* kRelayScript = R"js((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.vovezaraza;
  var doc = document;
  var words = new Uint32Array(2);
  crypto.getRandomValues(words);
  var prefix = words[0].toString(16) + words[1].toString(16) + '.';
  var nextKey = 1;
  var pending = new Map();
  var answer = function (id, reply) {
    reply.id = id;
    doc.dispatchEvent(new CustomEvent('vovezaraza:reply', {detail: JSON.stringify(reply)}));
  };
  Object.defineProperty(window, '__vzAnswer', {value: function (answers) {
    for (var i = 0; i < answers.length; i++) {
      var a = answers[i];
      if (!pending.has(a[0])) continue;
      var id = pending.get(a[0]);
      pending.delete(a[0]);
      answer(id, a[1] === null ? {error: a[2]} : {envelope: a[1]});
    }
  }});
  doc.addEventListener('vovezaraza:call', function (e) {
    var call = e.detail;
    if (!call || typeof call !== 'object' ||
        (typeof call.frame !== 'string' && !Array.isArray(call.frame))) {
      return;
    }
    var id = call.id;
    e.preventDefault();
    var key = prefix + nextKey++;
    pending.set(key, id);
    try {
      handler.postMessage([key].concat(call.frame));
    } catch (err) {
      pending.delete(key);
      answer(id, {error: String(err && err.message || err)});
    }
  });
})();)js";

// Runs a callback body so that no exception reaches GLib.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[sidecar] %s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[sidecar] %s failed\n", where);
  }
}

// Always through an idle source of the default context: g_main_context_invoke would run the
// function on the calling thread whenever that thread can acquire the context for a moment.
void invoke_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("main-loop task", [&] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Whether `utf8` is the whole of the script string `value`. The conversion to UTF-8 ends early at
// a lone surrogate, which UTF-8 cannot hold; the UTF-16 code units of what it gave (two for a
// four-byte sequence, one for any other) then fall short of the string's length.
bool converted_whole(JSCValue* value, const char* utf8, std::size_t size) {
  GObjectPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
  std::size_t units = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return jsc_value_to_double(length.get()) == static_cast<double>(units);
}

// The relay's key of a call: the first element of the message, a short text of its own
// alphabet. Empty when the message has none.
std::string read_key(JSCValue* value) {
  if (!jsc_value_is_array(value)) return {};
  GObjectPtr<JSCValue> first(jsc_value_object_get_property_at_index(value, 0));
  if (!jsc_value_is_string(first.get())) return {};
  GCharPtr text(jsc_value_to_string(first.get()));
  const std::string_view key = text ? text.get() : "";
  if (key.empty() || key.size() > 40 || key.find_first_not_of("0123456789abcdef.") != key.npos) {
    return {};
  }
  return std::string(key);
}

// The text of a page's call in UTF-8, NUL characters included (a file's content follows one): the
// strings after the key, read as their concatenation, each converted on its own so that no more
// than one piece is ever held twice. The decoder reads this very buffer, which the request frees.
// Empty when an element is not a string or a string cannot be converted whole, so the call reads
// as no command.
MessageText read_frame(JSCValue* value) {
  GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(value, "length"));
  const double length = jsc_value_to_double(length_value.get());
  std::size_t size = 0;
  char* text = nullptr;
  for (double i = 1; i < length; ++i) {
    GObjectPtr<JSCValue> piece(jsc_value_object_get_property_at_index(value, guint(i)));
    if (!jsc_value_is_string(piece.get())) {
      g_free(text);
      return {};
    }
    gtk::GBytesPtr bytes(jsc_value_to_string_as_bytes(piece.get()));
    gsize n = 0;
    const void* data = g_bytes_get_data(bytes.get(), &n);
    if (!converted_whole(piece.get(), static_cast<const char*>(data), n)) {
      g_free(text);
      return {};
    }
    // Large blocks grow in place (the allocator remaps their pages).
    text = static_cast<char*>(g_realloc(text, size + n));
    if (n) std::memcpy(text + size, data, n);
    size += n;
  }
  return MessageText(text, size, g_free);
}

class GtkWebHost;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK's toplevel list
  WebKitWebView* view = nullptr;
  GtkWebHost* host = nullptr;
  std::string shown_uri;  // the shell page the main frame last committed; main thread only
  // Answers on their way to the page: the pairs of one __vzAnswer call, sent together on the
  // main loop, so that many answers cost one script run.
  std::mutex answers_mutex;
  std::string answers;
  bool answers_due = false;
};

class GtkWebHost final : public WebHost {
 public:
  GtkWebHost(HostOptions options, HostCallbacks callbacks)
      : options_(std::move(options)), callbacks_(std::move(callbacks)) {}

  util::Status init() {
    if (!gtk_init_check(nullptr, nullptr)) return util::err("cannot open the display");
    gtk::name_application(options_.application_id);
    gtk::watch_display_loss(gdk_display_get_default(), [this](const std::string& name) {
      util::log_err("sidecar", "lost the display " + name + "; ending");
      if (callbacks_.on_exit_requested) callbacks_.on_exit_requested(0);
    });
    mark("toolkit ready");
    context_.reset(webkit_web_context_new());
    gtk::use_no_proxy(context_.get());
    if (options_.trace) {
      g_signal_connect_swapped(context_.get(), "initialize-web-extensions",
                               G_CALLBACK(+[](GtkWebHost* host) { host->mark("web process"); }),
                               this);
    }
    webkit_web_context_register_uri_scheme(context_.get(), options_.scheme.c_str(),
                                           &GtkWebHost::on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    // Secure, so that pages get secure-context features such as the clipboard API.
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    gtk::refuse_downloads(context_.get());
    install_signal_handlers();
    mark("web context ready");
    return {};
  }

  util::Status create_window(const WindowSpec& spec) override {
    if (has_window(spec.label)) return util::err("a window labelled " + spec.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->host = this;
    w->shown_uri = spec.url;

    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    add_user_scripts(ucm.get(), spec.label);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(
            ucm.get(), kHandlerName, kBridgeWorld)) {
      return util::err("cannot register the bridge message handler");
    }
    g_signal_connect(ucm.get(), "script-message-received::vovezaraza",
                     G_CALLBACK(&GtkWebHost::on_script_message), w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                           "user-content-manager", ucm.get(), nullptr));
    mark("web view created");
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkWebHost::on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkWebHost::on_load_changed), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkWebHost::on_create), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkWebHost::on_web_crash),
                     w.get());
    gtk::recover_web_process(
        w->view, [w = w.get()] { return w->shown_uri; }, options_.origin + kFailurePage);
    gtk::restrict_context_menu(w->view);
    if (!spec.file_drop_handler) {
      gtk::take_file_drops(
          w->view, [this](std::string_view uri) { return is_shell_page(uri); }, kBridgeWorld);
    }

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk::size_within_work_area(w->window, spec.width, spec.height, spec.min_width, spec.min_height);
    gtk_window_set_resizable(w->window, spec.resizable);
    gtk_window_set_decorated(w->window, spec.decorations);
    if (!spec.decorations) gtk::decorate_on_client_side(w->window);
    if (!spec.icon_rgba.empty()) set_icon(w->window, spec);
    gtk_container_add(
        GTK_CONTAINER(w->window),
        gtk::frame_web_view(w->window, GTK_WIDGET(w->view), spec.resizable && !spec.decorations));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkWebHost::on_delete), w.get());

    mark("first page asked for");
    webkit_web_view_load_uri(w->view, spec.url.c_str());
    if (spec.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
    mark("window shown");

    std::lock_guard lock(windows_mutex_);
    windows_[spec.label] = std::move(w);
    return {};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(windows_mutex_);
    return windows_.count(std::string(label)) > 0;
  }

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
    if (what == "inner_size" || what == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(win, &width, &height);
      const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
      return nlohmann::json{{"width", width * scale}, {"height", height * scale}};
    }
    return util::err("not supported by this host: " + std::string(what));
  }

  util::Status emit(std::string_view label, std::string_view event,
                    const nlohmann::json& payload) override {
    if (!label.empty() && !has_window(label)) {
      return util::err("window not found: " + std::string(label));
    }
    const std::string script = "window.__VOVEZARAZA__&&window.__VOVEZARAZA__.__deliver(" +
                               nlohmann::json(std::string(event)).dump() + "," + payload.dump() +
                               ");";
    invoke_on_main([this, label = std::string(label), script] {
      std::lock_guard lock(windows_mutex_);
      for (auto& [name, w] : windows_) {
        if (!label.empty() && name != label) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
    return {};
  }

  void run_on_main(std::function<void()> fn) override { invoke_on_main(std::move(fn)); }

  void run() override { gtk_main(); }

 private:
  void mark(std::string_view step) const {
    if (options_.trace) options_.trace(step);
  }

  Window* find(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void add_user_scripts(WebKitUserContentManager* ucm, const std::string& label) {
    const std::string pattern = options_.origin + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    const std::string label_js = nlohmann::json(label).dump();
    {
      WebKitUserScript* s = webkit_user_script_new_for_world(
          kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    for (const auto& source : options_.bridge_scripts) {
      // The core module names its window; the label is a JSON string literal in its place.
      const std::string text = replace_all(source, "'__VZ_WINDOW_LABEL__'", label_js);
      WebKitUserScript* s =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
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
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(spec.icon_width),
        int(spec.icon_height), int(spec.icon_width * 4), nullptr, nullptr));
    // The pixbuf borrows the spec's pixels; the window keeps its own copy.
    GObjectPtr<GdkPixbuf> copy(gdk_pixbuf_copy(pixbuf.get()));
    gtk_window_set_icon(win, copy.get());
  }

  void install_signal_handlers() {
    // An ordinary termination request ends the shell through its exit sequence, so the backend
    // is stopped instead of being orphaned.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            guarded("exit request", [&] {
              auto* host = static_cast<GtkWebHost*>(self);
              if (host->callbacks_.on_exit_requested) host->callbacks_.on_exit_requested(0);
            });
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }

  // --- GLib callbacks -------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    guarded("page request", [&] {
      auto* host = static_cast<GtkWebHost*>(self);
      // The path with its query: everything after "scheme://host".
      std::string uri = webkit_uri_scheme_request_get_uri(request);
      std::string path = "/";
      if (const auto scheme_end = uri.find("://"); scheme_end != std::string::npos) {
        const auto path_start = uri.find('/', scheme_end + 3);
        const auto query_start = uri.find('?', scheme_end + 3);
        const auto start = std::min(path_start, query_start);
        path = start == std::string::npos ? "" : uri.substr(start);
      }
      if (host->options_.trace) host->options_.trace("page request " + path);
      if (gtk::serve_dropped_file(request, path)) return;
      std::optional<SchemeResponse> answer;
      SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
      const char* if_none_match =
          asked ? soup_message_headers_get_one(asked, "If-None-Match") : nullptr;
      if (host->callbacks_.on_scheme_request) {
        answer = host->callbacks_.on_scheme_request(path, if_none_match ? if_none_match : "");
      }
      if (!answer) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
      }
      auto* bytes = new std::string(std::move(answer->bytes));
      gtk::GBytesPtr gbytes(g_bytes_new_with_free_func(
          bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          bytes));
      GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
      GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
          stream.get(), static_cast<gint64>(g_bytes_get_size(gbytes.get()))));
      webkit_uri_scheme_response_set_status(response.get(), guint(answer->status), nullptr);
      webkit_uri_scheme_response_set_content_type(response.get(), answer->content_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // The response's type alone reaches document loads only; fetch() and blobs read the header.
      soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
      for (const auto& [name, value] : answer->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
      // The response takes ownership of the headers.
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);
      webkit_uri_scheme_request_finish_with_response(request, response.get());
      if (host->options_.trace) {
        host->options_.trace("page answered " + path +
                             (answer->status == 304 ? " (not modified)" : ""));
      }
    });
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->host->mark("bridge call");
    guarded("bridge message", [&] {
      JSCValue* value = webkit_javascript_result_get_js_value(result);
      // Only the relay posts here, always with a key; without one there is nobody to answer.
      std::string key = read_key(value);
      if (key.empty()) return;
      auto answered = std::make_shared<std::once_flag>();
      ReplyFn respond = [w, key, answered](std::string envelope) {
        std::call_once(*answered, [&] { queue_answer(w, key, &envelope, nullptr); });
      };
      try {
        PageRequest req;
        req.window_label = w->label;
        const gchar* uri = webkit_web_view_get_uri(w->view);
        req.page_uri = uri ? uri : "";
        req.message = read_frame(value);
        if (w->host->callbacks_.on_message) {
          w->host->callbacks_.on_message(std::move(req), std::move(respond));
        } else {
          respond(R"({"err":"the shell does not answer commands"})");
        }
      } catch (...) {
        std::call_once(*answered, [&] {
          const char* error = "the shell could not read the call";
          queue_answer(w, key, nullptr, error);
        });
        throw;
      }
    });
  }

  // Any thread: adds one answer to the window's next __vzAnswer call, which the first answer
  // since the last one schedules on the main loop.
  static void queue_answer(Window* w, const std::string& key, const std::string* envelope,
                           const char* error) {
    std::string pair = "[" + nlohmann::json(key).dump() + ",";
    const auto replace = nlohmann::json::error_handler_t::replace;
    pair += envelope ? nlohmann::json(*envelope).dump(-1, ' ', false, replace)
                     : "null," + nlohmann::json(error).dump();
    pair += "]";
    std::lock_guard lock(w->answers_mutex);
    if (!w->answers.empty()) w->answers += ",";
    w->answers += pair;
    if (w->answers_due) return;
    w->answers_due = true;
    invoke_on_main([w] {
      std::string script;
      {
        std::lock_guard lock(w->answers_mutex);
        script = "window.__vzAnswer&&window.__vzAnswer([" + w->answers + "]);";
        w->answers.clear();
        w->answers_due = false;
      }
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // The main frame shows the shell's own pages only: a drop, a link, a form, a script or a refresh
  // that would take it elsewhere is refused before anything is fetched. Links that leave the page
  // have gone to the URL opener before this. A decision does not say which frame it is for, and a
  // frame's own documents (srcdoc, about:blank) must load; the page's policy keeps other frames to
  // its own origin.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* w = static_cast<Window*>(data);
    std::string uri;
    bool allowed = false;
    guarded("navigation policy", [&] {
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
    if (w->host->options_.trace) {
      static constexpr const char* kSteps[] = {"load started", "load redirected", "load committed",
                                               "load finished"};
      if (unsigned(event) < std::size(kSteps)) w->host->mark(kSteps[event]);
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    guarded("page commit", [&] {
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

  static void on_web_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    util::log_err("sidecar",
                  "web content process ended (reason " + std::to_string(int(reason)) + ")");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    guarded("close request", [&] {
      if (w->host->callbacks_.on_close_requested) w->host->callbacks_.on_close_requested(w->label);
    });
    // The shell decides: the exit sequence ends the process; the toolkit never destroys it.
    return TRUE;
  }

  HostOptions options_;
  HostCallbacks callbacks_;
  GObjectPtr<WebKitWebContext> context_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace

util::Result<std::unique_ptr<WebHost>> make_web_host(HostOptions options, HostCallbacks callbacks) {
  auto host = std::make_unique<GtkWebHost>(std::move(options), std::move(callbacks));
  if (auto st = host->init(); !st) return util::err(st.error());
  return std::unique_ptr<WebHost>(std::move(host));
}

}  // namespace vz::platform
