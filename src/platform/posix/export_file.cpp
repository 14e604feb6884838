#include "platform/export_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#ifndef VZ_TEST_HOOKS_ON
#define VZ_TEST_HOOKS_ON 0
#endif

namespace vz::platform {
namespace {

// Field 22 of /proc/<pid>/stat: the process's start in clock ticks after boot. With the id it
// names one process for good: an id used again belongs to a process started later.
std::optional<unsigned long long> start_time_of(const std::string& pid) {
  const Fd fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  // The command name in parentheses may hold blanks and parentheses itself: count from the last.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at + 1);
    if (at == std::string_view::npos) return std::nullopt;
  }
  return std::strtoull(std::string(text.substr(at + 1, 24)).c_str(), nullptr, 10);
}

const std::string& own_tag() {
  static const std::string tag = [] {
    const std::string pid = std::to_string(::getpid());
    return pid + "-" + std::to_string(start_time_of(pid).value_or(0));
  }();
  return tag;
}

// Whether the process that wrote the temporary `name` may still be writing it: its id runs with
// the same start time (ourselves included), or the name is not one we can read.
bool owner_may_run(std::string_view name) {
  std::string_view rest = name.substr(kExportTempPrefix.size());
  const auto dash1 = rest.find('-');
  if (dash1 == std::string_view::npos) return true;
  const auto dash2 = rest.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return true;
  const std::string pid(rest.substr(0, dash1));
  const std::string start(rest.substr(dash1 + 1, dash2 - dash1 - 1));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return true;
  const auto running = start_time_of(pid);
  return running && std::to_string(*running) == start;
}

// Removes the temporaries of exports that ended without finishing. Two checks, each enough on its
// own where it applies: the writer's process is gone (this decides between processes, ours
// included, whose temporaries are never touched), and no one holds the writer's lock (this covers
// a writer whose id we cannot see, in another process namespace on a shared folder).
void clear_abandoned(int folder) {
  const int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kExportTempPrefix) || owner_may_run(name)) continue;
    const Fd fd(
        ::openat(folder, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlinkat(folder, e->d_name, 0);
  }
  ::closedir(dir);
}

std::string random_suffix() {
  unsigned char raw[6] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < sizeof raw; ++i)
      raw[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";
  std::string s;
  for (unsigned char c : raw) {
    s += kDigits[c % 58];
  }
  return s;
}

// Test builds only: a pause after each piece of the content, so an end-to-end test can stop the
// process while an export is being written.
std::chrono::milliseconds test_pause() {
  if constexpr (VZ_TEST_HOOKS_ON) {
    if (const char* v = std::getenv("VOVEZARAZA_TEST_EXPORT_PAUSE_MS"))
      return std::chrono::milliseconds(std::atoi(v));
  }
  return std::chrono::milliseconds(0);
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  const auto pause = test_pause();
  const size_t piece = pause.count() > 0 ? size_t{256} << 10 : bytes.size();
  for (size_t done = 0; done < bytes.size();) {
    const size_t want = std::min(piece, bytes.size() - done);
    const ssize_t n = ::write(fd, bytes.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return 0;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

// The mode a file created under its real name would get: 0666 less the umask. The umask is read,
// not set and set back, as other threads may create files meanwhile.
mode_t new_file_mode() {
  mode_t mask = 022;
  const Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    buf[n] = '\0';
    if (const char* at = std::strstr(buf, "\nUmask:\t")) {
      mask = static_cast<mode_t>(std::strtoul(at + 8, nullptr, 8)) & 0777;
    }
  }
  return 0666 & ~mask;
}

// Gives the unnamed file `fd` the name `name` in `dir`; fails with EEXIST when the name is taken.
int link_unnamed(int fd, int dir, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: the same by the descriptor itself, which needs a capability most users lack.
  return ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Copies the whole of `from` over the content of `to`, which ends exactly as long. Room for the
// content is reserved first, so a full disk fails before anything of the old content is changed.
int copy_over(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return errno;
  const off_t size = st.st_size;
  if (size > 0) {
    const int r = ::posix_fallocate(to, 0, size);
    if (r != 0 && r != EOPNOTSUPP && r != EINVAL) return r;
  }
  char buf[64 * 1024];
  for (off_t at = 0; at < size;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf + done, size_t(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    at += n;
  }
  if (::ftruncate(to, size) != 0 || ::fsync(to) != 0) return errno;
  return 0;
}

}  // namespace

util::Result<StagedFile> StagedFile::write(const std::filesystem::path& folder,
                                           std::span<const std::uint8_t> bytes) {
  StagedFile staged;
  const std::string where = folder.empty() ? std::string(".") : folder.string();
  if (where.find('\0') != std::string::npos) return util::err("file name contains a NUL byte");
  staged.folder_.reset(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staged.folder_) return util::err(os_error_text(errno));
  clear_abandoned(staged.folder_.get());

  // An unnamed file where the file system has one: nobody can open the content by a name while
  // it is written, and a hard stop leaves nothing behind. Else a named one that only we may read
  // until the content is whole.
  staged.file_.reset(
      ::openat(staged.folder_.get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC | O_NOCTTY, 0600));
  if (!staged.file_) {
    if (auto named = staged.name_temp(-1); !named.empty()) return util::err(named);
  }
  // From here the destructor removes a named temporary on every way out.
  if (const int e = write_all(staged.file_.get(), bytes)) return util::err(os_error_text(e));
  // A full disk or a failing device may show only here, when the data reach it.
  if (::fsync(staged.file_.get()) != 0) return util::err(os_error_text(errno));
  return staged;
}

std::string StagedFile::name_temp(int unnamed) {
  const int dir = folder_.get();
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_name_ = std::string(kExportTempPrefix) + own_tag() + "-" + random_suffix();
    int e = 0;
    if (unnamed >= 0) {
      e = link_unnamed(unnamed, dir, temp_name_.c_str());
    } else {
      file_.reset(::openat(dir, temp_name_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
      e = file_ ? 0 : errno;
    }
    if (e == 0) {
      // The writer's lock tells a later export that the temporary is still being written.
      (void)::flock(file_.get(), LOCK_EX | LOCK_NB);
      return {};
    }
    temp_name_.clear();
    if (e != EEXIST) return os_error_text(e);
  }
  return os_error_text(EEXIST);
}

StagedFile::Outcome StagedFile::placed(int result) {
  if (result != 0) return {Placed::Failed, os_error_text(errno)};
  placed_ = true;
  // The new name itself reaches the disk with the folder.
  (void)::fsync(folder_.get());
  file_.reset();
  return {Placed::Done, {}};
}

StagedFile::Outcome StagedFile::place_new(std::string_view name) {
  if (placed_ || !file_) return {Placed::Failed, os_error_text(EBADF)};
  if (!valid_name(name)) return {Placed::Failed, os_error_text(EINVAL)};
  const std::string target(name);
  const int dir = folder_.get();
  // The content is whole: it gets the mode a file made under that name would have.
  if (::fchmod(file_.get(), new_file_mode()) != 0) return {Placed::Failed, os_error_text(errno)};
  if (temp_name_.empty()) {
    // A link refuses a taken name, whatever stands there.
    const int e = link_unnamed(file_.get(), dir, target.c_str());
    if (e == EEXIST) return {Placed::Taken, {}};
    return e == 0 ? placed(0) : Outcome{Placed::Failed, os_error_text(e)};
  }
  if (::renameat2(dir, temp_name_.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0)
    return placed(0);
  if (errno == EEXIST) return {Placed::Taken, {}};
  if (errno != EINVAL && errno != ENOSYS) return {Placed::Failed, os_error_text(errno)};
  // A file system without the no-replace rename: a hard link refuses a taken name just as well.
  if (::linkat(dir, temp_name_.c_str(), dir, target.c_str(), 0) != 0) {
    if (errno == EEXIST) return {Placed::Taken, {}};
    return {Placed::Failed, os_error_text(errno)};
  }
  (void)::unlinkat(dir, temp_name_.c_str(), 0);
  return placed(0);
}

StagedFile::Outcome StagedFile::place_over(std::string_view name) {
  if (placed_ || !file_) return {Placed::Failed, os_error_text(EBADF)};
  if (!valid_name(name)) return {Placed::Failed, os_error_text(EINVAL)};
  const std::string target(name);
  const int dir = folder_.get();
  struct stat old {};
  const bool replacing =
      ::fstatat(dir, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (replacing) {
    // Replacing stands in for writing into the file: only a file we could write is replaced, and
    // it keeps its permissions.
    if (::faccessat(dir, target.c_str(), W_OK, AT_EACCESS) != 0)
      return {Placed::Failed, os_error_text(errno)};
  }
  const mode_t mode = replacing ? (old.st_mode & 07777) : new_file_mode();
  if (::fchmod(file_.get(), mode) != 0 || ::fsync(file_.get()) != 0)
    return {Placed::Failed, os_error_text(errno)};
  // A rename needs a name: the unnamed content gets one only now that it is whole and has the
  // mode of the file it replaces.
  if (temp_name_.empty()) {
    if (auto e = name_temp(file_.get()); !e.empty()) return {Placed::Failed, e};
  }
  if (::renameat(dir, temp_name_.c_str(), dir, target.c_str()) == 0) return placed(0);
  const int refused = errno;
  if (!replacing || (refused != EPERM && refused != EACCES)) {
    return {Placed::Failed, os_error_text(refused)};
  }
  // A file we may write but not rename over (another user's file in a sticky folder): its
  // content is replaced in place. Until the copy begins it is as it was.
  const Fd out(
      ::openat(dir, target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat now {};
  if (!out || ::fstat(out.get(), &now) != 0 || now.st_dev != old.st_dev ||
      now.st_ino != old.st_ino) {
    return {Placed::Failed, os_error_text(refused)};
  }
  if (const int e = copy_over(file_.get(), out.get())) return {Placed::Failed, os_error_text(e)};
  (void)::unlinkat(dir, temp_name_.c_str(), 0);
  temp_name_.clear();
  return placed(0);
}

std::filesystem::path export_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  // A link that leads to nothing, or to something that is not a file, stays a name of its own:
  // it is replaced, never followed.
  auto target = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_regular_file(target, ec)) return path;
  return target;
}

StagedFile::~StagedFile() {
  if (!placed_ && folder_ && !temp_name_.empty()) {
    (void)::unlinkat(folder_.get(), temp_name_.c_str(), 0);
  }
}

}  // namespace vz::platform
