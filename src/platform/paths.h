// Where the shell's files live on this platform, and how it reads its environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vz::platform {

// The value of an environment variable; a value that is not valid UTF-8 counts as absent.
std::optional<std::string> env_var(const char* name);

// The user's application-data folder of the application identifier: XDG_DATA_HOME/<identifier>,
// else HOME/.local/share/<identifier> (XDG_DATA_HOME is used only when absolute, as the XDG rules
// say). An error when neither gives a folder. The folder is not created here.
util::Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The system temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The folder that holds the running executable.
util::Result<std::filesystem::path> executable_dir();

// False when this user may not write to `path` now (a read-only file system, an immutable file, no
// permission); true when it may, and when nothing is there.
bool may_write(const std::filesystem::path& path);

// The whole content of a regular file (a link to one counts) of at most `max_bytes`; an error for
// anything else: a folder, a FIFO or device (never waited on), a larger file, a failed read.
util::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes);

// Makes `content` the whole content of the regular file at `path` (a link to one counts), creating
// it when missing, without ever waiting: a FIFO, a device, a folder or anything else that is not a
// regular file is left as it is and gives an error. A write that fails once the file is open leaves
// no file under that name. Errors read as `os_error` writes them, or "not a regular file".
util::Status write_regular_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vz::platform
