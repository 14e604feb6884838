// The hand-off of an update package to the system installer on Linux: the package is a
// self-contained installer executable. It is written to a private file of its own in the temporary
// folder and started detached, in a session of its own, with its standard streams on /dev/null and
// the install mode as its only argument, so that it outlives the shell, which ends right after.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace vz::platform {

// Writes `package` to a new file (mode 0700) in temp_dir(), flushes it to disk and starts it as
// `<file> <install_mode>`, not as a child of the shell. Success means the installer's program has
// been executed; it runs on after that and removes its own file if it wants to (the shell cannot:
// a script installer is read by its interpreter after the start). Errors: the file cannot be
// made or written, or the program cannot be started (the file is then removed).
util::Status hand_off_to_installer(std::string_view package, std::string_view install_mode);

}  // namespace vz::platform
