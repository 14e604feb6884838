// The web view's own network traffic: its pages talk only to the shell's origin and to the
// backend on loopback, so none of it goes through a proxy. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vz::platform::gtk {

// Every request of the context's pages goes direct, whatever the proxy variables of the
// environment or the desktop's proxy settings say; those are for the shell's update and policy
// requests. A proxy elsewhere cannot reach this machine's loopback, and the pages' documents
// would pass it in clear.
void use_no_proxy(WebKitWebContext* context);

}  // namespace vz::platform::gtk
