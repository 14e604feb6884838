#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/fd.h"
#include "rt/runtime.h"

namespace vz::platform {
namespace {

// The installer file is removed on every way out that did not start it.
struct RemoveUnlessKept {
  std::string path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

util::Result<std::string> write_private_file(std::string_view bytes, RemoveUnlessKept& cleanup) {
  std::string path = (temp_dir() / "vovezaraza-update-XXXXXX").string();
  // O_CLOEXEC: a child forked meanwhile by another thread must not keep the file open for
  // writing, or executing it fails with ETXTBSY.
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) return util::err("创建安装程序临时文件失败: " + os_error_text(errno));
  cleanup.path = path;
  if (::fchmod(fd.get(), 0700) != 0)
    return util::err("设置安装程序权限失败: " + os_error_text(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err("写入安装程序失败: " + os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return util::err("写入安装程序失败: " + os_error_text(errno));
  if (::close(fd.release()) != 0) return util::err("写入安装程序失败: " + os_error_text(errno));
  return path;
}

// Between fork and exec only async-signal-safe calls: the shell has other threads.
[[noreturn]] void report_and_exit(int pipe_fd, int code) {
  const int e = errno;
  (void)!::write(pipe_fd, &e, sizeof e);
  ::_exit(code);
}

// Starts `argv[0]` as a grandchild in a new session; 0 when its exec succeeded, else the errno of
// the step that failed.
int start_detached(char* const argv[]) {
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
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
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
  RemoveUnlessKept cleanup;
  auto path = write_private_file(package, cleanup);
  if (!path) return util::err(path.error());

  std::string mode(install_mode);
  std::vector<char*> argv = {path->data(), mode.data(), nullptr};
  int failure = 0;
  // A fork by another thread in the instant before our write descriptor was closed can still
  // hold the file open for writing: that passes within moments.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) rt::this_task::sleep_for(std::chrono::milliseconds(50));
    failure = start_detached(argv.data());
    if (failure != ETXTBSY) break;
  }
  if (failure != 0) return util::err("启动安装程序失败: " + os_error_text(failure));
  cleanup.keep = true;
  return {};
}

}  // namespace vz::platform
