/*
 * Finds the user's folders from the environment (data, runtime, temporary) and makes folders that
 * only the effective user can reach. It reads and writes regular files, checking type and owner on
 * the opened descriptor rather than on the name. Environment values that are not valid UTF-8 count
 * as unset everywhere here, through `env_var`. Private folders are judged by `is_private_dir`: a
 * real directory, not a link, owned by the effective user and closed to group and others.
 * `user_runtime_dir` and `private_dir_in` rest on that test.
 */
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
  // A relative XDG_DATA_HOME is ignored and HOME is used instead: with HOME=/home/u and identifier
  // "x" the result is /home/u/.local/share/x.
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

// lstat does not follow links, so a link that points at a private folder fails this test.
bool is_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

util::Status make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path at;
  // Each prefix is made in turn: for /a/b that is "/", "/a", then "/a/b". Parts that already exist
  // are accepted as they are; new ones get mode 0700, less the umask.
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return util::err(os_error(errno));
  }
  struct stat st {};
  // stat follows links here, so an existing link to a directory at `path` passes.
  if (::stat(path.c_str(), &st) != 0) return util::err(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return util::err(os_error(ENOTDIR));
  return {};
}

util::Result<std::filesystem::path> private_dir_in(const std::filesystem::path& parent,
                                                   std::string_view name) {
  // Tries `name`, then `name-1` through `name-7`: eight candidates in all.
  for (int i = 0; i < 8; ++i) {
    std::string candidate(name);
    if (i > 0) candidate.append("-").append(std::to_string(i));
    const auto dir = parent / candidate;
    // mkdir never follows a link at the name; whether we made it or found it, what stands there
    // now is judged the same way.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::err("cannot make a private folder in " + util::utf8_lossy(parent.native()) +
                       ": " + os_error(errno));
    }
    // A folder left by another user, or one open to group or others, is passed over for the next
    // name.
    if (is_private_dir(dir)) return dir;
  }
  return util::err("every private folder name in " + util::utf8_lossy(parent.native()) +
                   " is taken by someone else");
}

util::Result<std::filesystem::path> user_runtime_dir() {
  // XDG_RUNTIME_DIR counts only when it is absolute and private. Otherwise a folder under the
  // temporary folder is named after the effective user: user 1000 gets "vovezaraza-1000".
  if (auto r = env_var("XDG_RUNTIME_DIR"); r && !r->empty() && r->front() == '/') {
    if (is_private_dir(*r)) return std::filesystem::path(*r);
  }
  return private_dir_in(temp_dir(), "vovezaraza-" + std::to_string(::geteuid()));
}

util::Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err(ec.message());
  return exe.parent_path();
}

bool may_write(const std::filesystem::path& path) {
  // A path that does not exist yet counts as writable, because access then fails with ENOENT.
  return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

util::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The type is
  // checked on the opened file, so nothing can be swapped in between.
  const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow));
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
    // The size is checked before each append: with max_bytes 4096, a 4096-byte file is read whole,
    // and a 4097-byte one fails at its second read.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) return util::err("file too large");
    data.append(buf, static_cast<std::size_t>(n));
  }
}

bool is_own_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

util::Status write_regular_file(const std::filesystem::path& path, std::string_view content,
                                Existing existing) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader for ever (without one
  // it fails at once). No O_TRUNC: nothing is changed before the type and owner of the opened file
  // are known. O_NOFOLLOW: a link another user planted at the name never takes the write elsewhere.
  const int excl = existing == Existing::Refuse ? O_EXCL : 0;
  Fd fd(::open(path.c_str(),
               O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | excl, 0600));
  if (!fd) return util::err(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::err(os_error(errno));
  // Another user's file, or an entry that is not a regular file, is left exactly as it was found,
  // because nothing has been truncated yet.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return util::err("not a regular file");
  // From the truncation on, a failure removes the name so that no partial file stays behind. The
  // caller passes errno as the argument, so it is read before unlink can change it.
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
  // Closing by hand after `release` lets a close error, such as a failed write-back, be reported;
  // `Fd::reset` would ignore it.
  if (::close(fd.release()) != 0) return failed(errno);
  return {};
}

util::Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  // mkdtemp needs the pattern to end in six X's. It replaces them with characters that make a new
  // name and creates the folder with mode 0700.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(pattern.data())) return util::err(os_error(errno));
  return std::filesystem::path(pattern);
}

}  // namespace vz::platform
