#include "commands/save_download.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/paths.h"
#include "util/text.h"

namespace vz::commands {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// An entry of any kind at `p`, a dangling symbolic link included. A failed query counts as free;
// the exclusive create then has the last word.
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

WriteOutcome write_file(const fs::path& path, std::span<const std::uint8_t> bytes,
                        bool create_new) {
  // The C library would silently cut the name at a NUL and write somewhere else.
  if (path.native().find('\0') != std::string::npos) {
    return {WriteOutcome::Failed, kNulInName};
  }
  // "x": O_CREAT|O_EXCL, which also refuses to follow a symbolic link at the path.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), create_new ? "wbx" : "wb"));
  if (!f) {
    const int e = errno;
    if (create_new && e == EEXIST) return {WriteOutcome::AlreadyExists, errno_text(e)};
    return {WriteOutcome::Failed, errno_text(e)};
  }
  // From here on the file is ours, created or emptied: when the content does not all get there, a
  // partial file under the name would pass for the export, so it goes.
  const auto failed = [&path](int e) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return WriteOutcome{WriteOutcome::Failed, errno_text(e)};
  };
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    const int e = errno;
    f.reset();
    return failed(e);
  }
  // Buffered data reaches the disk at close: a full disk shows up here.
  if (std::fclose(f.release()) != 0) return failed(errno);
  return {WriteOutcome::Written, {}};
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

  // The name itself, then up to 99 numbered names; an entry that appears between the check and
  // the exclusive create counts as taken too, so nothing is ever replaced.
  for (int i = 0; i <= 99; ++i) {
    const fs::path candidate = folder / (i == 0 ? *name : numbered(parts, i));
    if (taken(candidate)) continue;
    const WriteOutcome w = write_file(candidate, bytes, /*create_new=*/true);
    if (w.kind == WriteOutcome::AlreadyExists) continue;
    if (w.kind == WriteOutcome::Failed) return util::err("写入文件失败: " + w.cause);
    return util::utf8_lossy(candidate.string());
  }
  return util::err("下载目录中同名文件过多: " + util::utf8_lossy((folder / *name).string()));
}

}  // namespace vz::commands
