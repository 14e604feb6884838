// The script modules of the shell bridge, compiled in from src/bridge/scripts/.
#pragma once

#include <string>
#include <vector>

namespace vz::bridge {
// core, dialog, notification, opener, process, shell, updater: the order of injection.
std::vector<std::string> bridge_script_modules();
}  // namespace vz::bridge
