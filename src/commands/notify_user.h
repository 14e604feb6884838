// `notify_user`: raises a desktop notification with the page's title and body.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/notifier.h"
#include "util/result.h"

namespace vz::commands {

// Answers JSON null once the notification is shown, or "系统通知发送失败: " + the service's error.
util::Result<nlohmann::json> notify_user(platform::Notifier& notifier, const std::string& title,
                                         const std::string& body);

}  // namespace vz::commands
