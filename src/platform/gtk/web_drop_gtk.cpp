// Drops of files from other programs. WebKitGTK gives the page's drop event a URI list and no
// files for them (file access of a drop's dataTransfer is off in this port, since a page could
// grant itself files through the URI list of its own drag), and its web process, sandboxed, could
// not read most of the user's files anyway.
// So the shell takes such a drop before WebKit does: it asks the drag for its URI list, reads
// the local files itself (within limits, on a thread of its own), and hands them to the page as
// a drop event at the drop point whose dataTransfer holds them as File objects. The page fetches
// each file's content once from the shell's own scheme under a random name; nothing else can
// name it, and it is gone once fetched or after a while.
//
// The content comes in parts, each asked for only when the one before has arrived. WebKit hands a
// scheme response to the web process in small pieces, one message each, all handled on the page's
// own thread; a whole file near the limit queued at once would hold the page's timers and the
// bridge for seconds. Asked part by part, no more than one part is ever queued there.
//
// The motion of the drag stays WebKit's, so the page sees its dragenter and dragover events as
// usual (and WebKit's dragleave once the drop is taken). Drags that offer no URI list, and the
// page's own drags, stay WebKit's entirely.
#include "platform/gtk/web_drop_gtk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/no_throw_into_c.h"
#include "platform/posix/fd.h"
#include "util/log.h"

namespace vz::platform::gtk {
namespace {

// What one drop may bring: far above the annual reports and prospectuses it is for, and bounded
// because every byte is held twice for a while (here until the page fetched it, and in the page).
constexpr std::size_t kMaxFiles = 64;
constexpr std::uint64_t kMaxBytes = 256ull << 20;
// How long a dropped file waits for the page to fetch its next part.
constexpr guint kKeepSeconds = 60;
// One part: what the web process takes in a few milliseconds, far below a timer's tick.
constexpr std::size_t kPartBytes = 256u << 10;
constexpr const char* kPathPrefix = "/__drop/";
constexpr const char* kDropsKey = "vz-file-drops";
constexpr const char* kAskedKey = "vz-file-drop-asked";

struct DroppedFile {
  std::string name;
  std::string type;
  std::int64_t modified_ms = 0;
  std::shared_ptr<std::string> bytes;
  // The part the page may fetch next (each once, in order), and when it last fetched one.
  std::size_t next_part = 0;
  gint64 touched_us = 0;
};

struct Drops {
  std::function<bool(std::string_view)> is_shell_page;
  std::string world;
  // Waiting to be fetched: random name -> file.
  std::map<std::string, DroppedFile> waiting;
};

Drops* drops_of(WebKitWebView* view) {
  return static_cast<Drops*>(g_object_get_data(G_OBJECT(view), kDropsKey));
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Reads one regular file whole, never waiting on a FIFO or a device; the limit is checked while
// reading, since the file may grow after it was looked at.
bool read_file(const std::string& path, std::uint64_t budget, std::string& out, std::string& why) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (std::uint64_t(st.st_size) <= budget) out.reserve(std::size_t(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      break;
    }
    if (n == 0) return true;
    if (out.size() + std::size_t(n) > budget) {
      why = "larger than a drop may bring";
      break;
    }
    out.append(buffer, std::size_t(n));
  }
  return false;
}

std::string mime_type(const std::string& name, const std::string& bytes) {
  GCharPtr type(g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(bytes.data()),
                                     std::min<std::size_t>(bytes.size(), 4096), nullptr));
  GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
  return mime ? mime.get() : "";
}

// The files of one drop, read on a thread of their own; empty with `why` when the drop is
// refused as a whole (the page gets all the files dropped or none).
struct ReadDrop {
  std::vector<DroppedFile> files;
  std::string why;
};
ReadDrop read_drop(const std::vector<std::string>& paths) {
  ReadDrop drop;
  if (paths.size() > kMaxFiles) {
    drop.why = "more than " + std::to_string(kMaxFiles) + " files";
    return drop;
  }
  std::uint64_t left = kMaxBytes;
  for (const auto& path : paths) {
    DroppedFile f;
    GCharPtr base(g_path_get_basename(path.c_str()));
    GCharPtr name(g_filename_display_name(base.get()));
    f.name = name.get();
    f.bytes = std::make_shared<std::string>();
    std::string why;
    if (!read_file(path, left, *f.bytes, why)) {
      drop.files.clear();
      drop.why = path + ": " + why;
      return drop;
    }
    left -= f.bytes->size();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      f.modified_ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    }
    f.type = mime_type(f.name, *f.bytes);
    drop.files.push_back(std::move(f));
  }
  return drop;
}

// Runs in the page's top document: fetches the files, builds the drop event and dispatches it on
// the element under the drop point.
constexpr const char* kDispatchScript = R"js((function (drop) {
  'use strict';
  // One part at a time, one file after the other: the next is asked for only once the web
  // process has taken the last.
  function take(f) {
    var parts = [], got = 0;
    function next() {
      return fetch(f.url + '/' + parts.length).then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.blob();
      }).then(function (b) {
        if (b.size !== Math.min(drop.part, f.size - got)) throw new Error('short part');
        parts.push(b);
        got += b.size;
        if (got < f.size) return next();
        return new File(parts, f.name, {type: f.type, lastModified: f.modified});
      });
    }
    return next();
  }
  drop.files.reduce(function (taken, f) {
    return taken.then(function (files) {
      return take(f).then(function (file) { return files.concat([file]); });
    });
  }, Promise.resolve([])).then(function (files) {
    var data = new DataTransfer();
    files.forEach(function (file) { data.items.add(file); });
    data.dropEffect = 'copy';
    var target = document.elementFromPoint(drop.x, drop.y) || document.body || document.documentElement;
    target.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, composed: true,
                                                clientX: drop.x, clientY: drop.y, dataTransfer: data}));
  }, function () {});
}))js";

void deliver(WebKitWebView* view, ReadDrop drop, double x, double y) {
  Drops* d = drops_of(view);
  if (!d) return;
  if (!drop.why.empty()) {
    util::log_err("sidecar", "refused a drop of files: " + drop.why);
    return;
  }
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!uri || !d->is_shell_page(uri)) return;
  // A new drop supersedes what an earlier one left unfetched: at most one drop is held here.
  d->waiting.clear();
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::string> names;
  for (auto& f : drop.files) {
    GCharPtr token(g_uuid_string_random());
    const std::string name = token.get();
    files.push_back({{"url", std::string(kPathPrefix) + name},
                     {"name", f.name},
                     {"type", f.type},
                     {"size", f.bytes->size()},
                     {"modified", f.modified_ms}});
    names.push_back(name);
    f.touched_us = g_get_monotonic_time();
    d->waiting[name] = std::move(f);
  }
  // Files the page stopped fetching do not stay: it has had its chance.
  auto* forget = new std::pair<GObjectPtr<WebKitWebView>, std::vector<std::string>>(
      GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view))), std::move(names));
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kKeepSeconds,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::pair<GObjectPtr<WebKitWebView>, std::vector<std::string>>*>(p);
        Drops* d = drops_of(f->first.get());
        if (!d) return G_SOURCE_REMOVE;
        const gint64 stale = g_get_monotonic_time() - gint64(kKeepSeconds) * G_USEC_PER_SEC;
        bool still_fetched = false;
        for (const auto& name : f->second) {
          const auto it = d->waiting.find(name);
          if (it == d->waiting.end()) continue;
          if (it->second.touched_us <= stale) {
            d->waiting.erase(it);
          } else {
            still_fetched = true;
          }
        }
        return still_fetched ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      forget,
      [](gpointer p) {
        delete static_cast<std::pair<GObjectPtr<WebKitWebView>, std::vector<std::string>>*>(p);
      });
  const nlohmann::json args = {{"files", files}, {"part", kPartBytes}, {"x", x}, {"y", y}};
  const std::string script = std::string(kDispatchScript) + "(" + args.dump() + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, d->world.c_str(), nullptr, nullptr,
                                      nullptr, nullptr);
}

// Before WebKit: a drop from another program that offers a URI list is ours. Its data is asked
// for; WebKit never sees the drop. Never a drag of this program's own: a page writes the URI list
// of its own drags itself, and could name any file in it.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
  if (gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
  g_object_set_data(G_OBJECT(context), kAskedKey, GINT_TO_POINTER(1));
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void take_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
               guint time);

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                  GtkSelectionData* data, guint, guint time, gpointer) {
  if (!g_object_get_data(G_OBJECT(context), kAskedKey)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  no_throw_into_c("taking a drop of files", [&] { take_drop(widget, context, x, y, data, time); });
}

void take_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
               guint time) {
  std::vector<std::string> paths;
  bool only_files = true;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Local files only, named without a host (file:///...): another machine's are not ours.
      gchar* host = nullptr;
      GCharPtr path(g_filename_from_uri(*u, &host, nullptr));
      GCharPtr host_name(host);
      if (path && (!host || std::strcmp(host, "localhost") == 0)) {
        paths.emplace_back(path.get());
      } else {
        only_files = false;
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, !paths.empty() && only_files, FALSE, time);
  if (!only_files) {
    util::log_err("sidecar", "refused a drop of files: it names places that are not local files");
    return;
  }
  if (paths.empty()) {
    util::log_err("sidecar", "refused a drop of files: it names no file");
    return;
  }
  // Read away from the main loop; the view outlives the read (held here, let go on the loop).
  std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(widget)),
                                      [](WebKitWebView* v) { g_object_unref(v); });
  std::thread([view, paths = std::move(paths), x, y]() mutable {
    auto* job = new std::function<void()>();
    try {
      auto drop = std::make_shared<ReadDrop>(read_drop(paths));
      *job = [view, drop, x, y] { deliver(view.get(), std::move(*drop), x, y); };
    } catch (const std::exception& e) {
      *job = [view, why = std::string(e.what())] {
        util::log_err("sidecar", "refused a drop of files: " + why);
      };
    }
    view.reset();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          no_throw_into_c("handing a drop to the page",
                          [&] { (*static_cast<std::function<void()>*>(p))(); });
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }).detach();
}

}  // namespace

void take_file_drops(WebKitWebView* view, std::function<bool(std::string_view uri)> is_shell_page,
                     std::string world) {
  auto* d = new Drops{std::move(is_shell_page), std::move(world), {}};
  g_object_set_data_full(G_OBJECT(view), kDropsKey, d,
                         [](gpointer p) { delete static_cast<Drops*>(p); });
  // Connected ahead of the view's own handlers, which run last.
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

bool serve_dropped_file(WebKitURISchemeRequest* request, std::string_view path) {
  if (!path.starts_with(kPathPrefix)) return false;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Drops* d = view ? drops_of(view) : nullptr;
  // <name>/<part>
  const std::string_view rest = path.substr(std::strlen(kPathPrefix));
  const auto slash = rest.find('/');
  const std::string name(rest.substr(0, slash));
  const std::string_view part = slash == rest.npos ? std::string_view() : rest.substr(slash + 1);
  auto it = d ? d->waiting.find(name) : decltype(d->waiting)::iterator{};
  // Each part once and in order: a name asked for out of turn is spent.
  const bool in_turn = d && it != d->waiting.end() && !part.empty() &&
                       part.find_first_not_of("0123456789") == part.npos && part.size() < 10 &&
                       std::stoul(std::string(part)) == it->second.next_part;
  if (!in_turn) {
    if (d && it != d->waiting.end()) d->waiting.erase(it);
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return true;
  }
  DroppedFile& file = it->second;
  const std::size_t from = file.next_part * kPartBytes;
  const std::size_t length = std::min(kPartBytes, file.bytes->size() - from);
  auto* held = new std::shared_ptr<std::string>(file.bytes);
  GBytesPtr bytes(g_bytes_new_with_free_func(
      (*held)->data() + from, length,
      [](gpointer p) { delete static_cast<std::shared_ptr<std::string>*>(p); }, held));
  // The last part spends the name.
  if (from + length >= file.bytes->size()) {
    d->waiting.erase(it);
  } else {
    ++file.next_part;
    file.touched_us = g_get_monotonic_time();
  }
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  return true;
}

}  // namespace vz::platform::gtk
