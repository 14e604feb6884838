// An exported file that appears whole or not at all. Its content is first written to an unnamed
// file in the folder it is meant for (where the file system has none, a hidden temporary that only
// this user may read) and flushed to disk; only then is it given its real name, in one step of the
// file system, either without replacing anything or over the old file. A crash, a kill or a power
// cut at any moment leaves the old state or the new one under the real name, never a part of the
// content. No other user can open the content before it has its final name and mode.
//
// A named temporary left behind by a hard stop is hidden (a dot name) and carries the id and the
// start time of the process that wrote it; it is removed by the next export into that folder once
// that process is gone and nothing holds the lock the writer keeps on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/posix/fd.h"
#include "util/result.h"

namespace vz::platform {

// The first part of every temporary's name.
inline constexpr std::string_view kExportTempPrefix = ".vovezaraza-export-";

class StagedFile {
 public:
  enum class Placed { Done, Taken, Failed };
  struct Outcome {
    Placed kind = Placed::Failed;
    std::string cause;  // the system's error text when Failed
  };

  // Writes `bytes` to a new temporary in `folder` and flushes it to disk, after clearing away the
  // temporaries of earlier exports that ended without finishing. The error is the system's text
  // ("No space left on device"); nothing is left in the folder then.
  static util::Result<StagedFile> write(const std::filesystem::path& folder,
                                        std::span<const std::uint8_t> bytes);

  // Gives the content the name `name` in the folder unless an entry of any kind (a dangling
  // symbolic link included) holds it: Taken then, and the content stays staged for another name.
  Outcome place_new(std::string_view name);
  // Puts the content at `name` in the folder, replacing the file there in one step; a replaced
  // file's permission bits are kept. A file we may not write is not replaced ("Permission denied").
  // A file we may write but may not rename over (another owner's, in a sticky folder) has its
  // content replaced in place once the new content is whole.
  Outcome place_over(std::string_view name);

  StagedFile(StagedFile&&) noexcept = default;
  StagedFile& operator=(StagedFile&&) noexcept = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary unless the content was placed.
  ~StagedFile();

 private:
  StagedFile() = default;
  Outcome placed(int result);
  // Gives the content a hidden name of its own: links the unnamed file `unnamed`, or (with -1)
  // creates `file_` under that name. The system's error text, or empty.
  std::string name_temp(int unnamed);

  Fd folder_;
  Fd file_;                // holds the writer's lock until the content is placed or dropped
  std::string temp_name_;  // empty while the content has no name
  bool placed_ = false;
};

// The file a save to `path` writes: where `path` is a symbolic link to a regular file, the file it
// leads to (so that its content is replaced beside it); else `path` itself.
std::filesystem::path export_target(const std::filesystem::path& path);

}  // namespace vz::platform
