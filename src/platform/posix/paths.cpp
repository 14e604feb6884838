#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/posix/fd.h"
#include "util/text.h"

namespace vz::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

util::Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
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
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err(ec.message());
  return exe.parent_path();
}

bool may_write(const std::filesystem::path& path) {
  return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

util::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The type is
  // checked on the opened file, so nothing can be swapped in between.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return util::err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return util::err("not a regular file");
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error_text(errno));
    }
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return util::err("file too large");
    data.append(buf, static_cast<std::size_t>(n));
  }
}

util::Status write_regular_file(const std::filesystem::path& path, std::string_view content) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader for ever (without one
  // it fails at once). No O_TRUNC: nothing is changed before the type of the opened file is known.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) return util::err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return util::err("not a regular file");
  const auto failed = [&path](int code) -> util::Status {
    ::unlink(path.c_str());
    return util::err(os_error(code));
  };
  if (::ftruncate(fd.get(), 0) != 0) return failed(errno);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return failed(errno);
  return {};
}

}  // namespace vz::platform
