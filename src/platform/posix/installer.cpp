#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "rt/runtime.h"

namespace vz::platform {
namespace {

#ifdef MFD_EXEC
constexpr unsigned kMfdExec = MFD_EXEC;
#else
constexpr unsigned kMfdExec = 0x0010U;  // the kernel's value; the C library may not name it yet
#endif

// The installer runs from a sealed file in memory, never from a name in the temporary folder:
// where that folder lets others rename entries (no sticky bit), a name could be pointed at another
// program between the write and the start. A sealed image can change neither its bytes nor its
// size, so what starts is exactly what was checked.
util::Result<Fd> sealed_image(std::string_view bytes) {
  // MFD_EXEC asks for an executable image on kernels that make memory files non-executable by
  // default; older kernels refuse the flag they do not know.
  int raw = ::memfd_create("vovezaraza-update", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (raw < 0 && errno == EINVAL)
    raw = ::memfd_create("vovezaraza-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  Fd writable(raw);
  if (!writable) return util::err("创建安装程序临时文件失败: " + os_error_text(errno));
  if (::fchmod(writable.get(), 0700) != 0)
    return util::err("设置安装程序权限失败: " + os_error_text(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(writable.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err("写入安装程序失败: " + os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fcntl(writable.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return util::err("写入安装程序失败: " + os_error_text(errno));
  }
  // A program is not started from a file that is open for writing (ETXTBSY): the start goes
  // through a read-only descriptor of the same image, and the writable one closes here.
  Fd readable(
      ::open(("/proc/self/fd/" + std::to_string(writable.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable) return util::err("创建安装程序临时文件失败: " + os_error_text(errno));
  return readable;
}

// Between fork and exec only async-signal-safe calls: the shell has other threads.
[[noreturn]] void report_and_exit(int pipe_fd, int code) {
  const int e = errno;
  (void)!::write(pipe_fd, &e, sizeof e);
  ::_exit(code);
}

// Starts the program of `image` as a grandchild in a new session; 0 when its exec succeeded, else
// the errno of the step that failed.
int start_detached(int image, char* const argv[]) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return errno;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(fds[0]), write_end(fds[1]);

  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    // The intermediate child: a session of its own, then the grandchild, then gone, so that the
    // installer is reparented away from the shell and never becomes its zombie.
    if (::setsid() < 0) report_and_exit(write_end.get(), 1);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(write_end.get(), 1);
    if (grandchild > 0) ::_exit(0);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(devnull.get(), fd) < 0) report_and_exit(write_end.get(), 1);
    }
    // Nothing of the shell's (sockets, X connection, the instance lock) goes into the installer;
    // the status pipe is close-on-exec already and closes with a successful exec.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Except the image itself: a script's interpreter reads it through /dev/fd after the start.
    if (::fcntl(image, F_SETFD, 0) != 0) report_and_exit(write_end.get(), 1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fexecve(image, argv, environ);
    report_and_exit(write_end.get(), 127);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file: every writer is gone without a word, so the exec succeeded.
  int failure = 0;
  for (;;) {
    const ssize_t n = ::read(read_end.get(), &failure, sizeof failure);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof failure)) failure = 0;
    return failure;
  }
}

}  // namespace

util::Status hand_off_to_installer(std::string_view package, std::string_view install_mode) {
  auto image = sealed_image(package);
  if (!image) return util::err(image.error());

  std::string name = "vovezaraza-update";
  std::string mode(install_mode);
  std::vector<char*> argv = {name.data(), mode.data(), nullptr};
  int failure = 0;
  // A fork by another thread in the instant before the writable descriptor was closed can still
  // hold the image open for writing: that passes within moments.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) rt::this_task::sleep_for(std::chrono::milliseconds(50));
    failure = start_detached(image->get(), argv.data());
    if (failure != ETXTBSY) break;
  }
  if (failure != 0) return util::err("启动安装程序失败: " + os_error_text(failure));
  return {};
}

}  // namespace vz::platform
