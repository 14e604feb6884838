// `save_download_as`: saves an exported file where the user chooses in the native save dialog.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/save_dialog.h"
#include "rt/runtime.h"
#include "util/result.h"

namespace vz::commands {

// The part that waits for the user, on a blocking-pool thread: suggests the last component of
// `default_name` ("非法文件名" without a dialog when there is none), shows the dialog opening in
// the Downloads folder (the home folder when there is none), and writes `bytes` to the chosen
// path, creating the file or replacing it whole (a write that fails leaves the path as it was: no
// file, or the old one with its bytes and mode). Answers the path (lossy UTF-8), "" when the user
// cancelled, "无效的保存路径" for a location that is not a file-system path, or "写入文件失败: " +
// the system's error text.
util::Result<std::string> save_as_blocking(platform::SaveDialog& dialog,
                                           std::string_view default_name,
                                           std::span<const std::uint8_t> bytes);

// The command's task: runs `save_as_blocking` on the runtime's blocking pool and joins it. The
// dialog occupies a blocking-pool thread for as long as it is open; the joining worker waits too,
// but the task pool grows, so other tasks and the main loop keep answering. A blocking task that
// ends without an answer answers the text of that failure. `dialog` must outlive the blocking task,
// which keeps running when the waiting task is aborted: it is the program's own dialog service.
util::Result<std::string> save_download_as(rt::Runtime& runtime, platform::SaveDialog& dialog,
                                           std::string default_name,
                                           std::vector<std::uint8_t> bytes);

}  // namespace vz::commands
