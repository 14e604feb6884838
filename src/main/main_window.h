// The shell's only window, "main", and the setup hook that creates it and starts the backend.
#pragma once

#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "platform/web_host.h"

namespace vz::app {

struct App;

// The settings of the window "main".
platform::WindowSpec main_window_spec(const App& app);

// Runs once while the application is built: creates the window (a failure is logged and the start
// goes on), then starts the backend start thread. Always succeeds.
void setup_app(App& app);

// A later launch of the program: show, unminimize and focus "main" (with the launch's activation
// token), each on its own. The launch's arguments and working folder are not used.
void on_second_instance(App& app, const platform::SecondLaunch& launch);

}  // namespace vz::app
