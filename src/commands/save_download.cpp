#include "commands/save_download.h"

#include <system_error>

#include "platform/export_file.h"
#include "platform/paths.h"
#include "util/text.h"

namespace vz::commands {
namespace {

namespace fs = std::filesystem;

// An entry of any kind at `p`, a dangling symbolic link included. A failed query counts as free;
// the no-replace placing then has the last word.
bool taken(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

constexpr const char* kNulInName = "file name contains a NUL byte";

std::string numbered(const NameParts& parts, int i) {
  std::string name = parts.stem + " (" + std::to_string(i) + ")";
  if (!parts.extension.empty()) name += "." + parts.extension;
  return name;
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view name) {
  std::optional<std::string_view> last;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view part = name.substr(start, i - start);
    if (!part.empty() && part != ".") last = part;
    start = i + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

NameParts split_name(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {file_name, {}};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

std::optional<fs::path> downloads_folder() {
  // An empty value names no folder: taken as a home it would put the Downloads folder relative to
  // whatever the working folder happens to be.
  auto home = platform::env_var("USERPROFILE");
  if (!home || home->empty()) home = platform::env_var("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / "Downloads";
}

util::Result<std::string> save_download(std::string_view default_name,
                                        std::span<const std::uint8_t> bytes) {
  const auto downloads = downloads_folder();
  if (!downloads) return util::err("无法定位用户主目录");
  const fs::path& folder = *downloads;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::err("创建下载目录失败: " + ec.message());

  const auto name = file_name_of(default_name);
  if (!name) return util::err("非法文件名");
  // Refused before any lookup: the existence check would see the name cut at the NUL, and take
  // "a\0b.txt" for an "a" that is already there.
  if (name->find('\0') != std::string::npos)
    return util::err(std::string("写入文件失败: ") + kNulInName);
  const NameParts parts = split_name(*name);

  // The name itself, then up to 99 numbered names. The content is staged only once a name looks
  // free, and the name is taken at the moment the whole content gets it: an entry that appears
  // meanwhile counts as taken too, and the next number is tried, so nothing is ever replaced.
  const auto candidate = [&](int i) { return i == 0 ? *name : numbered(parts, i); };
  int first = 0;
  while (first <= 99 && taken(folder / candidate(first)))
    ++first;
  if (first <= 99) {
    auto staged = platform::StagedFile::write(folder, bytes);
    if (!staged) return util::err("写入文件失败: " + staged.error());
    for (int i = first; i <= 99; ++i) {
      const std::string file = candidate(i);
      if (i > first && taken(folder / file)) continue;
      const auto placed = staged->place_new(file);
      if (placed.kind == platform::StagedFile::Placed::Taken) continue;
      if (placed.kind == platform::StagedFile::Placed::Failed)
        return util::err("写入文件失败: " + placed.cause);
      return util::utf8_lossy((folder / file).string());
    }
  }
  return util::err("下载目录中同名文件过多: " + util::utf8_lossy((folder / *name).string()));
}

}  // namespace vz::commands
