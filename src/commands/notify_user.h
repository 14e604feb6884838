// `notify_user`: raises a desktop notification with the page's title and body.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/notifier.h"
#include "util/result.h"

namespace vz::commands {

// Asks for the notification and returns at once; `answer` gets JSON null once the service took
// it, or "系统通知发送失败: " + the service's error, on the main loop.
void notify_user(platform::Notifier& notifier, const std::string& title, const std::string& body,
                 std::function<void(util::Result<nlohmann::json>)> answer);

}  // namespace vz::commands
