#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/url_opener.h"

namespace vz::platform {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  util::Status open_url(std::string_view url) override {
    // GIO takes a NUL-terminated text; a NUL inside would silently open a shorter address.
    if (url.find('\0') != std::string_view::npos) return util::err("address contains a NUL byte");
    const std::string uri(url);
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    gtk::GErrorPtr error(raw);
    if (!launched) return util::err(error ? error->message : "no application opened the address");
    return {};
  }
};

}  // namespace

std::unique_ptr<UrlOpener> system_url_opener() {
  return std::make_unique<GioUrlOpener>();
}

}  // namespace vz::platform
