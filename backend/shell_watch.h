// Ends the backend when the shell is gone: the shell's close marker has appeared, the shell's
// process no longer runs (a shell that was killed writes no marker), or the shell is alive but its
// heartbeat has not changed for a while of this program's own time awake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_table.h"

namespace backend {

inline constexpr std::chrono::milliseconds kDefaultStaleAfter{15'000};

class ShellWatch {
 public:
  // Once the shell is gone, calls `on_gone` with the reason once and then `stop` at every tick
  // until the watch is dropped: a stop that comes before the server runs would be lost.
  ShellWatch(std::filesystem::path heartbeat, std::chrono::milliseconds stale_after,
             std::function<void(const std::string& reason)> on_gone, std::function<void()> stop);
  // Stops watching and joins the thread.
  ~ShellWatch();
  ShellWatch(const ShellWatch&) = delete;
  ShellWatch& operator=(const ShellWatch&) = delete;

 private:
  // The shell as it was when the watch began: its id, and what tells it from a later process
  // given the same id.
  struct Shell {
    std::uint32_t pid = 0;
    std::optional<vz::platform::ProcessIdentity> identity;  // absent: it had ended already
  };
  // What the heartbeat file looked like; any difference is a sign of life.
  struct Seen {
    std::filesystem::file_time_type written;
    std::string content;
    bool operator==(const Seen&) const = default;
  };

  void run();
  std::optional<Seen> look() const;
  // Why the shell counts as gone, or empty while it may still be alive.
  std::string gone_reason(std::chrono::nanoseconds quiet) const;
  // The heartbeat cannot change now, whatever the shell does: it is stopped, or the file cannot
  // be written.
  bool cannot_beat() const;

  std::filesystem::path heartbeat_;
  std::filesystem::path marker_;
  std::chrono::milliseconds stale_after_;
  std::optional<Shell> shell_;  // absent when the heartbeat names no process
  std::function<void(const std::string&)> on_gone_;
  std::function<void()> stop_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace backend
