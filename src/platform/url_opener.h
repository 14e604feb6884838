// Opening an address in the desktop's default handler, behind an interface.
#pragma once

#include <memory>
#include <string_view>

#include "util/result.h"

namespace vz::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the default handler of its scheme. It does not judge the address: the access
  // list's scope (https only) is checked before this is called. The error is the desktop's text.
  virtual util::Status open_url(std::string_view url) = 0;
};

// The desktop's default handlers (GIO's g_app_info_launch_default_for_uri). Part of the GTK layer
// (vz_gui).
std::unique_ptr<UrlOpener> system_url_opener();

}  // namespace vz::platform
