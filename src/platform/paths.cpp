/*
 * Reads environment variables and derives the application-data, temporary and executable folders
 * from them, falling back when a variable is unset, empty or not valid UTF-8.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

#include "util/text.h"

namespace vz::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // Invalid UTF-8 counts as unset, so callers fall back as if the variable were absent.
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

util::Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  // A relative value such as "data" is skipped, so HOME decides instead.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / std::string(identifier);
  }
  if (auto home = env_var("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / std::string(identifier);
  }
  return util::err("neither XDG_DATA_HOME nor HOME is set");
}

std::filesystem::path temp_dir() {
  if (auto t = env_var("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

util::Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  // Fails without /proc, returning the system's error text.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err(ec.message());
  return exe.parent_path();
}

}  // namespace vz::platform
