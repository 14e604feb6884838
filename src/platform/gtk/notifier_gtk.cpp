// Desktop notifications through the notification service on the session bus, asked for without
// waiting. The pages call from the window's main loop: a service that takes a call and never
// answers must cost the page a late failure, not the window its loop. So every step is an
// asynchronous bus call on the main loop, and one time-out bounds them all.
#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/no_throw_into_c.h"
#include "platform/notifier.h"
#include "util/identity.h"

namespace vz::platform {
namespace {

using gtk::GErrorPtr;
using gtk::GObjectPtr;
using gtk::GVariantPtr;
using gtk::no_throw_into_c;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A service that offers "body-markup" reads the body as markup; by the notification convention the
// client escapes these three so that the body shows as written. The summary is never markup.
std::string escape_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool offers_body_markup(GVariant* caps) {
  GVariantIter* it = nullptr;
  g_variant_get(caps, "(as)", &it);
  bool found = false;
  const gchar* cap = nullptr;
  while (g_variant_iter_next(it, "&s", &cap))
    found = found || std::strcmp(cap, "body-markup") == 0;
  g_variant_iter_free(it);
  return found;
}

// One notification on its way: the bus, the service's capabilities, the notification itself.
// Each pending step and the time-out hold a reference; the first outcome is the answer.
struct Request {
  std::string title, body;
  Notifier::Done done;
  bool answered = false;
  GObjectPtr<GCancellable> cancel{g_cancellable_new()};
  GObjectPtr<GDBusConnection> bus;
  gint64 deadline = 0;  // monotonic clock, microseconds
  guint timer = 0;

  void finish(util::Status outcome) noexcept {
    if (answered) return;
    answered = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    // A step still on its way ends with "cancelled", which finds the request answered.
    g_cancellable_cancel(cancel.get());
    no_throw_into_c("notification answer", [&] { done(std::move(outcome)); });
    done = nullptr;
  }

  // What is left of the time-out for the next bus call; the timer answers when it runs out.
  int remaining_ms() const {
    return int(std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000 + 1));
  }
};
using RequestRef = std::shared_ptr<Request>;

gpointer hold(const RequestRef& req) {
  return new RequestRef(req);
}
// Takes back the reference a callback was given.
std::unique_ptr<RequestRef> take(gpointer data) {
  return std::unique_ptr<RequestRef>(static_cast<RequestRef*>(data));
}

void fail_with(Request& req, GError* raw) noexcept {
  GErrorPtr error(raw);
  no_throw_into_c("notification", [&] {
    req.finish(util::err(error ? error->message : "the notification service did not answer"));
  });
}

void on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
  auto self = take(data);
  Request& req = **self;
  GError* error = nullptr;
  const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  if (!reply) return fail_with(req, error);
  req.finish({});
}

void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
  auto self = take(data);
  Request& req = **self;
  GError* error = nullptr;
  GVariantPtr caps(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  if (!caps) return fail_with(req, error);
  if (req.answered) return;
  no_throw_into_c(
      "notification",
      [&] {
        const std::string body =
            offers_body_markup(caps.get()) ? escape_markup(req.body) : req.body;
        caps.reset();
        // No icon, no actions, no hints; the service's own display time.
        GVariant* args =
            g_variant_new("(susss@as@a{sv}i)", util::kProductName, 0u, "", req.title.c_str(),
                          body.c_str(), g_variant_new_strv(nullptr, 0),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
        g_dbus_connection_call(req.bus.get(), kService, kPath, kInterface, "Notify", args,
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, req.remaining_ms(),
                               req.cancel.get(), on_notified, hold(*self));
      },
      [&] { req.finish(util::err("the notification could not be sent")); });
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto self = take(data);
  Request& req = **self;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) return fail_with(req, error);
  // The session bus is the process's shared connection: losing it must not end the shell.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  req.bus.reset(bus);
  if (req.answered) return;
  // Asked at each notification: the service on the bus may have changed since the last one.
  g_dbus_connection_call(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, req.remaining_ms(),
                         req.cancel.get(), on_capabilities, hold(*self));
}

gboolean on_time_out(gpointer data) {
  Request& req = **static_cast<RequestRef*>(data);
  req.timer = 0;
  // The bus library's own words for a call that got no answer in time.
  no_throw_into_c("notification time-out",
                  [&] { req.finish(util::err(g_dgettext("glib20", "Timeout was reached"))); });
  return G_SOURCE_REMOVE;
}

class BusNotifier final : public Notifier {
 public:
  explicit BusNotifier(std::chrono::milliseconds answer_within) : answer_within_(answer_within) {}

  void show(const std::string& title, const std::string& body, Done done) override {
    auto req = std::make_shared<Request>();
    req->title = title;
    req->body = body;
    req->done = std::move(done);
    req->deadline = g_get_monotonic_time() + gint64(answer_within_.count()) * 1000;
    req->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(answer_within_.count()), on_time_out,
                                    hold(req), [](gpointer p) { take(p); });
    // Answers through the main loop even when the shared connection exists already.
    g_bus_get(G_BUS_TYPE_SESSION, req->cancel.get(), on_bus, hold(req));
  }

 private:
  std::chrono::milliseconds answer_within_;
};

}  // namespace

std::unique_ptr<Notifier> system_notifier(std::chrono::milliseconds answer_within) {
  return std::make_unique<BusNotifier>(answer_within);
}

}  // namespace vz::platform
