#include "commands/notify_user.h"

namespace vz::commands {

util::Result<nlohmann::json> notify_user(platform::Notifier& notifier, const std::string& title,
                                         const std::string& body) {
  if (auto shown = notifier.show(title, body); !shown) {
    return util::err("系统通知发送失败: " + shown.error());
  }
  return nlohmann::json(nullptr);
}

}  // namespace vz::commands
