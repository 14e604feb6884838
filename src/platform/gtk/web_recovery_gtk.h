// A window's page outlives its web process: when the process that draws it ends (a crash, a kill,
// the system reclaiming memory), the view shows its page again in a new one. Main thread only,
// unless said otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vz::platform::gtk {

// The ends of the web process within the last minute. They are the program's, not one image's:
// when WebKit takes the program down because a helper died as it started, the shell starts
// itself anew and hands them to the new image, so that such an end counts like any other. Any
// thread.
class WebProcessEnds {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the ends that the image before this one handed over, if any. Once, at start, before
  // other threads read the environment: the variable that carried them is gone from it
  // afterwards, so the backend does not inherit it.
  void inherit();

  // Counts one more end at `now`; true when the ends within the minute have reached the limit,
  // from where the shell's own page of the failure is shown in place of the window's page.
  bool add(Clock::time_point now);
  bool at_limit(Clock::time_point now);

  // "NAME=…": the environment entry that hands the ends over to the next image.
  std::string handed_over();

 private:
  void prune(Clock::time_point now);

  std::mutex mutex_;
  std::deque<Clock::time_point> times_;
};

// Watches `view` for as long as it lives; `ends` outlives it. At each end of its web process the
// page that `shown_page` names then is loaded again; once the process has ended the limit's
// number of times within the minute, `failure_page` (the shell's own page of the failure, with
// "?reason=N" appended) is shown instead, so a page that kills its process on every load does not
// loop. Returns the page the view is to load first: `first_page`, or the failure page when the
// ends handed over from before the program started anew have reached the limit already.
std::string recover_web_process(WebKitWebView* view, WebProcessEnds& ends,
                                std::function<std::string()> shown_page, std::string failure_page,
                                std::string first_page);

}  // namespace vz::platform::gtk
