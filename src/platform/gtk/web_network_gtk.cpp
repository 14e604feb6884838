#include "platform/gtk/web_network_gtk.h"

namespace vz::platform::gtk {

void use_no_proxy(WebKitWebContext* context) {
  // The data manager belongs to the context (no reference of ours to drop). Set before the first
  // page loads, so that no request is ever made under the desktop's settings.
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
      nullptr);
}

}  // namespace vz::platform::gtk
