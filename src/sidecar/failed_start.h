// The text of a failed backend start, kept for a page that starts listening for "backend-error"
// only after it was sent: a start that fails at once may end before the start page has loaded or
// registered its listener, and the event alone would then be lost.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vz::sidecar {

class FailedStart {
 public:
  // Backend start thread, before it sends the event. A start fails at most once in a run.
  void keep(std::string text) {
    std::lock_guard lock(mutex_);
    if (!text_) text_ = std::move(text);
  }
  // Main thread: the failure's text, or nothing while no start has failed.
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace vz::sidecar
