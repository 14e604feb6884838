#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "platform/notifier.h"

namespace vz::platform {
namespace {

// Owning handles, so every reference taken here is dropped on every path.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};

class LibnotifyNotifier final : public Notifier {
 public:
  util::Status show(const std::string& title, const std::string& body) override {
    // notify_init only records the application name; the bus is first used by the show below,
    // so a missing notification service shows up there as an error, not here.
    static std::once_flag init;
    std::call_once(init, [] { notify_init("Vovezaraza LLM"); });
    if (!notify_is_initted()) return util::err("the notification library could not start");

    Owned<NotifyNotification> n(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    if (!n) return util::err("the notification could not be created");
    GError* raw = nullptr;
    const gboolean shown = notify_notification_show(n.get(), &raw);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (!shown) return util::err(error ? error->message : "the notification was not shown");
    return {};
  }
};

}  // namespace

std::unique_ptr<Notifier> system_notifier() {
  return std::make_unique<LibnotifyNotifier>();
}

}  // namespace vz::platform
