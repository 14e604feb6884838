#include "platform/gtk/web_recovery_gtk.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/gtk/no_throw_into_c.h"

namespace vz::platform::gtk {
namespace {

using Clock = WebProcessEnds::Clock;

// Three ends in a minute: a page that takes its process down as it loads, or a process that
// keeps dying under it. A single end now and then (a kill, memory reclaimed) gets the page back.
constexpr std::size_t kLimit = 3;
constexpr auto kWindow = std::chrono::seconds(60);
// The new web process is asked for from the main loop, not from inside the signal of the old
// one's end; the failure page, once shown, comes back after a pause if it dies too.
constexpr guint kReloadDelayMs = 100;
constexpr guint kFailurePageDelayMs = 2000;
// Milliseconds of the steady clock, separated by commas. That clock is the system's monotonic
// one, so its readings keep their meaning across an exec of the same process.
constexpr const char* kEndsVariable = "VOVEZARAZA_WEB_ENDS";
// An end the previous image had no signal for: its helper died before it could say why.
constexpr int kCrashedReason = WEBKIT_WEB_PROCESS_CRASHED;

struct Recovery {
  WebKitWebView* view = nullptr;  // borrowed: the recovery lives and dies with it
  WebProcessEnds* ends = nullptr;
  std::function<std::string()> shown_page;
  std::string failure_page;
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

std::string failure_target(const Recovery& r, int reason) {
  return r.failure_page + "?reason=" + std::to_string(reason);
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  no_throw_into_c("page recovery", [&] {
    if (r->ends->add(Clock::now())) r->gave_up = true;
    guint delay = kReloadDelayMs;
    if (r->gave_up) {
      delay = r->target.starts_with(r->failure_page) ? kFailurePageDelayMs : kReloadDelayMs;
      r->target = failure_target(*r, int(reason));
    } else {
      r->target = r->shown_page();
    }
    if (r->reload_source) g_source_remove(r->reload_source);
    r->reload_source = g_timeout_add(delay, &reload, r);
  });
}

}  // namespace

void WebProcessEnds::inherit() {
  const char* text = std::getenv(kEndsVariable);
  if (!text) return;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (std::string_view rest = text; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string item(rest.substr(0, comma));
    rest = comma == rest.npos ? std::string_view{} : rest.substr(comma + 1);
    char* end = nullptr;
    const long long ms = std::strtoll(item.c_str(), &end, 10);
    if (item.empty() || *end) continue;
    const Clock::time_point at{std::chrono::milliseconds(ms)};
    // Only readings of the past minute: anything else is not one of ours.
    if (at <= now && now - at <= kWindow) times_.push_back(at);
  }
  ::unsetenv(kEndsVariable);
}

void WebProcessEnds::prune(Clock::time_point now) {
  while (!times_.empty() && now - times_.front() > kWindow)
    times_.pop_front();
}

bool WebProcessEnds::add(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  times_.push_back(now);
  return times_.size() >= kLimit;
}

bool WebProcessEnds::at_limit(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  return times_.size() >= kLimit;
}

std::string WebProcessEnds::handed_over() {
  std::lock_guard lock(mutex_);
  std::string entry = std::string(kEndsVariable) + "=";
  for (std::size_t i = 0; i < times_.size(); ++i) {
    if (i) entry += ",";
    entry += std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(times_[i].time_since_epoch())
            .count());
  }
  return entry;
}

std::string recover_web_process(WebKitWebView* view, WebProcessEnds& ends,
                                std::function<std::string()> shown_page, std::string failure_page,
                                std::string first_page) {
  auto r = std::make_unique<Recovery>();
  r->view = view;
  r->ends = &ends;
  r->shown_page = std::move(shown_page);
  r->failure_page = std::move(failure_page);
  if (ends.at_limit(Clock::now())) {
    r->gave_up = true;
    r->target = failure_target(*r, kCrashedReason);
    first_page = r->target;
  }
  // The signal's closure owns the recovery from here on and frees it with the view.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(&on_terminated), r.release(),
      [](gpointer data, GClosure*) {
        auto* rec = static_cast<Recovery*>(data);
        if (rec->reload_source) g_source_remove(rec->reload_source);
        delete rec;
      },
      GConnectFlags(0));
  return first_page;
}

}  // namespace vz::platform::gtk
