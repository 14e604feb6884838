#include "platform/gtk/web_recovery_gtk.h"

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "platform/gtk/no_throw_into_c.h"

namespace vz::platform::gtk {
namespace {

using Clock = std::chrono::steady_clock;

// Three ends in a minute: a page that takes its process down as it loads, or a process that
// keeps dying under it. A single end now and then (a kill, memory reclaimed) gets the page back.
constexpr std::size_t kLimit = 3;
constexpr auto kWindow = std::chrono::seconds(60);
// The new web process is asked for from the main loop, not from inside the signal of the old
// one's end; the failure page, once shown, comes back after a pause if it dies too.
constexpr guint kReloadDelayMs = 100;
constexpr guint kFailurePageDelayMs = 2000;

struct Recovery {
  WebKitWebView* view = nullptr;  // borrowed: the recovery lives and dies with it
  std::function<std::string()> shown_page;
  std::string failure_page;
  std::deque<Clock::time_point> ends;
  bool gave_up = false;
  std::string target;
  guint reload_source = 0;
};

gboolean reload(gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  r->reload_source = 0;
  webkit_web_view_load_uri(r->view, r->target.c_str());
  return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  no_throw_into_c("page recovery", [&] {
    const auto now = Clock::now();
    while (!r->ends.empty() && now - r->ends.front() > kWindow)
      r->ends.pop_front();
    r->ends.push_back(now);
    if (r->ends.size() >= kLimit) r->gave_up = true;
    guint delay = kReloadDelayMs;
    if (r->gave_up) {
      delay = r->target.starts_with(r->failure_page) ? kFailurePageDelayMs : kReloadDelayMs;
      r->target = r->failure_page + "?reason=" + std::to_string(int(reason));
    } else {
      r->target = r->shown_page();
    }
    if (r->reload_source) g_source_remove(r->reload_source);
    r->reload_source = g_timeout_add(delay, &reload, r);
  });
}

}  // namespace

void recover_web_process(WebKitWebView* view, std::function<std::string()> shown_page,
                         std::string failure_page) {
  auto r = std::make_unique<Recovery>();
  r->view = view;
  r->shown_page = std::move(shown_page);
  r->failure_page = std::move(failure_page);
  // The signal's closure owns the recovery from here on and frees it with the view.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(&on_terminated), r.release(),
      [](gpointer data, GClosure*) {
        auto* rec = static_cast<Recovery*>(data);
        if (rec->reload_source) g_source_remove(rec->reload_source);
        delete rec;
      },
      GConnectFlags(0));
}

}  // namespace vz::platform::gtk
