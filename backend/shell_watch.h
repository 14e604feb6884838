// Ends the backend when the shell is gone: the shell's close marker has appeared, or the shell's
// heartbeat file has not been rewritten for a while (a shell that was killed writes no marker).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
  void run();

  std::filesystem::path heartbeat_;
  std::filesystem::path marker_;
  std::chrono::milliseconds stale_after_;
  std::function<void(const std::string&)> on_gone_;
  std::function<void()> stop_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace backend
