/*
 * Passes the page's title and body to the notifier and turns its completion status into the
 * command's answer, prefixing the service's error text on failure.
 */
#include "commands/notify_user.h"

#include <utility>

namespace vz::commands {

void notify_user(platform::Notifier& notifier, const std::string& title, const std::string& body,
                 std::function<void(util::Result<nlohmann::json>)> answer) {
  notifier.show(title, body, [answer = std::move(answer)](util::Status shown) {
    if (!shown) {
      answer(util::err("系统通知发送失败: " + shown.error()));
      return;
    }
    answer(nlohmann::json(nullptr));
  });
}

}  // namespace vz::commands
