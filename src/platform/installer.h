// The hand-off of an update package to the system installer on Linux: the package is a
// self-contained installer executable. It is written to a sealed file in memory of its own (no name
// in any folder, so nobody can swap it before the start) and started from that file detached, in a
// session of its own, with its standard streams on /dev/null and the install mode as its only
// argument, so that it outlives the shell, which ends right after. Where the system allows no
// executable memory file (vm.memfd_noexec=2), the image is a file without a name in a private
// folder of ours instead (this user's runtime folder, then the application data folder), made
// read-only once written and started the same way.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace vz::platform {

// Writes `package` to a new memory file (mode 0700), seals it against any change, and starts it
// with the install mode as its only argument, not as a child of the shell. Success means the
// installer's program has been executed; it runs on after that (a script installer reads itself
// through /dev/fd/N, its $0). Errors: the image cannot be made or written anywhere
// ("创建安装程序临时文件失败: …"), or the program cannot be started ("启动安装程序失败: …"); where
// the system refused every road, the text names each road tried and what to allow. Nothing is left
// in any folder either way.
util::Status hand_off_to_installer(std::string_view package, std::string_view install_mode);

}  // namespace vz::platform
