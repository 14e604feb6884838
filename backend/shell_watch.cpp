#include "shell_watch.h"

#include <algorithm>
#include <system_error>

namespace backend {

ShellWatch::ShellWatch(std::filesystem::path heartbeat, std::chrono::milliseconds stale_after,
                       std::function<void(const std::string&)> on_gone, std::function<void()> stop)
    : heartbeat_(std::move(heartbeat)),
      stale_after_(stale_after),
      on_gone_(std::move(on_gone)),
      stop_(std::move(stop)) {
  marker_ = heartbeat_;
  marker_.replace_extension(".closed");
  thread_ = std::thread([this] { run(); });
}

ShellWatch::~ShellWatch() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ShellWatch::run() {
  using clock = std::filesystem::file_time_type::clock;
  const auto tick =
      std::clamp(stale_after_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  // The shell touches the file before it starts us; until the first look, our own start counts
  // as the last sign of life.
  auto last_alive = clock::now();
  std::unique_lock lock(m_);
  bool gone = false;
  while (!cv_.wait_for(lock, tick, [&] { return stopping_; })) {
    if (gone) {
      stop_();
      continue;
    }
    std::error_code ec;
    std::string reason;
    if (std::filesystem::exists(marker_, ec)) {
      reason = "the shell closed normally";
    } else {
      const auto written = std::filesystem::last_write_time(heartbeat_, ec);
      if (!ec) last_alive = std::max(last_alive, written);
      if (clock::now() - last_alive > stale_after_) reason = "the shell's heartbeat is stale";
    }
    if (reason.empty()) continue;
    gone = true;
    on_gone_(reason);
    stop_();
  }
}

}  // namespace backend
