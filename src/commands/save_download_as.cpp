#include "commands/save_download_as.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "commands/save_download.h"
#include "platform/export_file.h"
#include "util/text.h"

namespace vz::commands {
namespace {

// Where the dialog opens: the Downloads folder, where `save_download` puts exports and where
// people look for them, when there is one; else the home folder. Never the working folder the
// program happened to be started in, and nothing remembered from an earlier call.
std::filesystem::path start_folder() {
  const auto downloads = downloads_folder();
  if (!downloads) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(*downloads, ec)) return *downloads;
  if (std::filesystem::is_directory(downloads->parent_path(), ec)) return downloads->parent_path();
  return {};
}

}  // namespace

util::Result<std::string> save_as_blocking(platform::SaveDialog& dialog,
                                           std::string_view default_name,
                                           std::span<const std::uint8_t> bytes) {
  const auto name = file_name_of(default_name);
  if (!name) return util::err("非法文件名");

  const platform::DialogChoice choice = dialog.choose_save_path(*name, start_folder());
  switch (choice.kind) {
    case platform::DialogChoice::Kind::Cancelled:
      return std::string();
    case platform::DialogChoice::Kind::NotAPath:
      return util::err("无效的保存路径");
    case platform::DialogChoice::Kind::Path:
      break;
  }
  // Staged beside the chosen file and put over it only once whole: until then, and after any
  // failure, a file already there stays as it was.
  // Over a link, the content of the file it leads to is replaced, beside that file.
  const auto target = platform::export_target(choice.path);
  auto staged = platform::StagedFile::write(target.parent_path(), bytes);
  if (!staged) return util::err("写入文件失败: " + staged.error());
  const auto placed = staged->place_over(target.filename().string());
  if (placed.kind != platform::StagedFile::Placed::Done)
    return util::err("写入文件失败: " + placed.cause);
  return choice.text.empty() ? util::utf8_lossy(choice.path.string()) : choice.text;
}

util::Result<std::string> save_download_as(rt::Runtime& runtime, platform::SaveDialog& dialog,
                                           std::string default_name,
                                           std::vector<std::uint8_t> bytes) {
  auto handle =
      runtime.spawn_blocking([&dialog, name = std::move(default_name), data = std::move(bytes)] {
        return save_as_blocking(dialog, name, data);
      });
  return handle.join();
}

}  // namespace vz::commands
