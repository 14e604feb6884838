/*
 * Hands a function from any thread to the default main context to run once.
 */
#include "platform/gtk/main_loop_gtk.h"

#include <glib.h>

#include <utility>

#include "platform/gtk/no_throw_into_c.h"

namespace vz::platform::gtk {

void run_on_main_loop(std::function<void()> fn) {
  // Freed by the source's destroy notify, after the run or when the source goes unrun.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        no_throw_into_c("main-loop task", [&] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace vz::platform::gtk
