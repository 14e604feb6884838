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

// True when `path` itself (not a link to it) is a folder of this user that nobody else may enter
// or change: its owner is us and its mode gives no rights to the group or others.
bool is_private_dir(const std::filesystem::path& path);

// Makes the folders of `path` that are missing, each one 0700. An error when `path` is not a
// folder at the end (something else is there, or it could not be made).
util::Status make_private_dirs(const std::filesystem::path& path);

// A folder of this user alone named `name` in `parent` (a shared place such as the temporary
// folder): made 0700 when missing, and used when it passes `is_private_dir`. When another user
// holds that name, or it is ours but open to others, the names `name`-1 to `name`-7 are tried in
// turn, so that every launch of this user arrives at the same folder. An error when none can be.
util::Result<std::filesystem::path> private_dir_in(const std::filesystem::path& parent,
                                                   std::string_view name);

// This user's own folder for sockets and locks: XDG_RUNTIME_DIR when it is absolute and passes
// `is_private_dir`, else `private_dir_in(temp_dir(), "vovezaraza-<uid>")`.
util::Result<std::filesystem::path> user_runtime_dir();

// The folder that holds the running executable.
util::Result<std::filesystem::path> executable_dir();

// False when this user may not write to `path` now (a read-only file system, an immutable file, no
// permission); true when it may, and when nothing is there.
bool may_write(const std::filesystem::path& path);

// Whether a file is read through a symbolic link at its name.
enum class Links { Follow, Refuse };

// The whole content of a regular file (with Links::Follow, a link to one counts) of at most
// `max_bytes`; an error for anything else: a folder, a FIFO or device (never waited on), a link
// that is refused, a larger file, a failed read.
util::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes, Links links = Links::Follow);

// True when `path` itself (not a link) is a regular file of this user.
bool is_own_regular_file(const std::filesystem::path& path);

// How `write_regular_file` treats a file already at the name.
enum class Existing { Replace, Refuse };

// Makes `content` the whole content of the regular file of this user at `path`, creating it 0600
// when missing, without ever waiting and never through a symbolic link: a FIFO, a device, a folder,
// a link, another user's file or anything else that is not a regular file of ours is left as it is
// and gives an error (with Existing::Refuse, so does any file already there). A write that fails
// once the file is open leaves no file under that name. Errors read as `os_error` writes them, or
// "not a regular file".
util::Status write_regular_file(const std::filesystem::path& path, std::string_view content,
                                Existing existing = Existing::Replace);

// A new folder of this user alone (0700) in `parent`, named `prefix` and six random characters.
util::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                          std::string_view prefix);

}  // namespace vz::platform
