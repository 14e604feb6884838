// Desktop notifications, behind an interface so the command can be tested without a desktop.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace vz::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification with a title and a body, nothing else (no icon, sound or action).
  // The error is the notification service's own text.
  virtual util::Status show(const std::string& title, const std::string& body) = 0;
};

// The desktop's notification service over the session bus (libnotify, application name
// "Vovezaraza LLM"). Without a session bus or a service on it, `show` fails with the bus error.
// Part of the GTK layer (vz_gui).
std::unique_ptr<Notifier> system_notifier();

}  // namespace vz::platform
