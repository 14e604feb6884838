#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "platform/gtk/gobject_ptr.h"
#include "platform/notifier.h"

namespace vz::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  util::Status show(const std::string& title, const std::string& body) override {
    // notify_init only records the application name; the bus is first used by the show below,
    // so a missing notification service shows up there as an error, not here.
    static std::once_flag init;
    std::call_once(init, [] { notify_init("Vovezaraza LLM"); });
    if (!notify_is_initted()) return util::err("the notification library could not start");

    gtk::GObjectPtr<NotifyNotification> n(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (!n) return util::err("the notification could not be created");
    GError* raw = nullptr;
    const gboolean shown = notify_notification_show(n.get(), &raw);
    gtk::GErrorPtr error(raw);
    if (!shown) return util::err(error ? error->message : "the notification was not shown");
    return {};
  }
};

}  // namespace

std::unique_ptr<Notifier> system_notifier() {
  return std::make_unique<LibnotifyNotifier>();
}

}  // namespace vz::platform
