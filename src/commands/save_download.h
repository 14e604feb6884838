// `save_download`: writes an exported file into the user's Downloads folder without asking, under
// a name of its own that never replaces an existing entry; and the file-name steps it shares with
// `save_download_as`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vz::commands {

// The user's Downloads folder: the home folder (USERPROFILE, else HOME; an empty value counts as
// unset) joined with "Downloads". None without a home folder. Nothing is created or checked.
std::optional<std::filesystem::path> downloads_folder();

// The last component of `name` taken as a path, both "/" and "\" separating components; empty
// components and "." are skipped. None when nothing is left (empty, only separators or ".") or the
// last component is "..".
std::optional<std::string> file_name_of(std::string_view name);

// Stem and extension of a file name: the extension is the text after the last dot; a name without
// a dot, or whose only dot is its first character, has none. A name that ends in a dot has an empty
// extension, which callers treat as none.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_name(const std::string& file_name);

// The command's body. The home folder is USERPROFILE, else HOME (read through
// platform::env_var); the folder is <home>/Downloads, created with its parents. The file name is
// the last component of `default_name`; when that name is taken, "<stem> (1).<ext>" up to
// "<stem> (99).<ext>" are tried; a name with a NUL byte is refused before any of them is looked
// at ("写入文件失败: " and the cause). The file appears under its name only whole and flushed
// (platform::StagedFile), and the name is the first one free at that moment. Answers the written
// file's full path (lossy UTF-8) or the error text. When the name and all 99 numbered names are
// taken, nothing is written and the answer is "下载目录中同名文件过多: " followed by the first
// candidate's path. Runs on the calling thread.
util::Result<std::string> save_download(std::string_view default_name,
                                        std::span<const std::uint8_t> bytes);

}  // namespace vz::commands
