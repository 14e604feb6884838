// The application's wiring, one for the program start and for the tests: the platform services
// go in as the plugins, the shared state records are registered empty in their order, and the
// window host's callbacks lead into the dispatcher, the exit sequence and the embedded pages.
// The program start gives the system's services, the tests give stand-ins.
#pragma once

#include "bridge/services.h"
#include "main/app.h"
#include "platform/web_host.h"

namespace vz::app {

// Start steps 3 and 4: `services` become the application's plugins (made by the caller in their
// registration order), then the four shared state records are registered, empty, in order.
void compose_app(App& app, Plugins services);

// Start steps 5 and 6: the callbacks the window host is built with. Each one reaches `app`, which
// must outlive the host.
platform::HostCallbacks host_callbacks(App& app);

// What the page bridge and the shell's commands reach of `app`, as it stands now (its context and
// host are set after the composition).
bridge::Services bridge_services(App& app);

}  // namespace vz::app
