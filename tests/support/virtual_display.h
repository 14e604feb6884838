// Test support for tests that open windows: a private Xvfb of the test's own, for test programs
// that link GLib (header only, so the rest of the support library stays free of it).
#pragma once

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace vz::test {

// Picks a free display number itself (-displayfd), so parallel tests never race for one, and
// points DISPLAY at it.
class VirtualDisplay {
  struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
  };

 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::unique_ptr<GSubprocessLauncher, Unref> launcher(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    g_subprocess_launcher_take_fd(launcher.get(), fds[1], 3);  // the child's fd 3; closes ours
    xvfb_.reset(g_subprocess_launcher_spawn(launcher.get(), nullptr, "Xvfb", "-displayfd", "3",
                                            "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                            nullptr));
    launcher.reset();  // drops the launcher's copy of the write end
    std::string number;
    char c;
    while (xvfb_ && read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(fds[0]);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = !number.empty();
  }
  ~VirtualDisplay() {
    if (!xvfb_) return;
    g_subprocess_force_exit(xvfb_.get());
    g_subprocess_wait(xvfb_.get(), nullptr, nullptr);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<GSubprocess, Unref> xvfb_;
  bool ready_ = false;
};

}  // namespace vz::test
