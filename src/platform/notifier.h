// Desktop notifications, behind an interface so the command can be tested without a desktop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace vz::platform {

class Notifier {
 public:
  using Done = std::function<void(util::Status)>;
  virtual ~Notifier() = default;
  // Asks for one notification with a title and a body, nothing else (no icon, sound or action),
  // and returns at once. `done` is called exactly once with the outcome, on the main loop (the
  // default main context), never from inside `show`: success once the service took it, else the
  // service's or the bus's own error text. Main thread.
  virtual void show(const std::string& title, const std::string& body, Done done) = 0;
};

// How long the desktop's notifier waits for the service before it answers the time-out: a
// running service takes a notification in milliseconds and one started on demand within a
// second or two; a notification shown later than this is stale news anyway.
inline constexpr std::chrono::milliseconds kNotifyAnswerWithin{5000};

// The desktop's notification service (org.freedesktop.Notifications) over the session bus,
// application name "Vovezaraza LLM". The title and the body are shown as the page wrote them: the
// body is escaped for a service that reads it as markup. Without a session bus or a service on
// it, `done` gets the bus error; without an answer within `answer_within`, the time-out. Part of
// the GTK layer (vz_gui).
std::unique_ptr<Notifier> system_notifier(
    std::chrono::milliseconds answer_within = kNotifyAnswerWithin);

}  // namespace vz::platform
