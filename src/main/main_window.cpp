/*
 * Builds the fixed settings of the window "main" from the app context, creates that window at
 * setup before starting the backend start thread, and brings it forward when the program is
 * launched again.
 */
#include "main/main_window.h"

#include <cstdio>

#include "main/app.h"
#include "main/backend_start.h"
#include "util/identity.h"
#include "util/log.h"

namespace vz::app {

platform::WindowSpec main_window_spec(const App& app) {
  platform::WindowSpec spec;
  spec.label = util::kMainWindow;
  // The window opens on the splash page served from the internal origin.
  spec.url = std::string(util::kOrigin) + "/splash.html";
  spec.title = "Vovezaraza 信贷分析";
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.resizable = true;
  spec.visible = true;
  spec.decorations = false;
  // Dropped files reach the pages' own drop handlers.
  spec.file_drop_handler = false;
  spec.icon_png = app.context->icon_png;
  return spec;
}

void setup_app(App& app) {
  if (auto st = app.host->create_window(main_window_spec(app)); !st) {
    util::log_err("sidecar", "failed to create main window: " + st.error());
  }
  // Whether or not the window exists: the events then find no window to reach.
  start_backend_start_thread(app);
}

void on_second_instance(App& app, const platform::SecondLaunch& launch) {
  // Nothing happens when there is no host or "main" was never created.
  if (!app.host || !app.host->has_window(util::kMainWindow)) return;
  // Each result is discarded, so a failed show still lets unminimize and present run.
  for (auto op : {platform::WindowOp::Show, platform::WindowOp::Unminimize}) {
    (void)app.host->window_op(util::kMainWindow, op);
  }
  (void)app.host->present(util::kMainWindow, launch.activation_token);
}

}  // namespace vz::app
