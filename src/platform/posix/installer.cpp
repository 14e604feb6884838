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

#include "platform/paths.h"
#include "platform/posix/fd.h"
#include "rt/runtime.h"
#include "util/identity.h"
#include "util/text.h"

namespace vz::platform {
namespace {

#ifdef MFD_EXEC
constexpr unsigned kMfdExec = MFD_EXEC;
#else
constexpr unsigned kMfdExec = 0x0010U;  // the kernel's value; the C library may not name it yet
#endif

util::Status write_image(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// The installer runs from a sealed file in memory, never from a name in the temporary folder:
// where that folder lets others rename entries (no sticky bit), a name could be pointed at another
// program between the write and the start. A sealed image can change neither its bytes nor its
// size, so what starts is exactly what was checked. Errors are the system's text.
util::Result<Fd> sealed_image(std::string_view bytes) {
  // MFD_EXEC asks for an executable image on kernels that make memory files non-executable by
  // default; older kernels refuse the flag they do not know.
  int raw = ::memfd_create("vovezaraza-update", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  if (raw < 0 && errno == EINVAL)
    raw = ::memfd_create("vovezaraza-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  Fd writable(raw);
  if (!writable) return util::err(os_error_text(errno));
  if (::fchmod(writable.get(), 0700) != 0) return util::err(os_error_text(errno));
  if (auto st = write_image(writable.get(), bytes); !st) return util::err(st.error());
  if (::fcntl(writable.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return util::err(os_error_text(errno));
  }
  // A program is not started from a file that is open for writing (ETXTBSY): the start goes
  // through a read-only descriptor of the same image, and the writable one closes here.
  Fd readable(
      ::open(("/proc/self/fd/" + std::to_string(writable.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable) return util::err(os_error_text(errno));
  return readable;
}

// Where the system allows no executable memory file (vm.memfd_noexec=2): a file in a new private
// folder of ours in `parent`, with no name left once it is written (the folder goes too), and only
// readable, even by us, from then on. Nobody else can reach it at any moment, and nothing can
// change it before the start: what starts is exactly the bytes written.
util::Result<Fd> private_file_image(const std::filesystem::path& parent, std::string_view bytes) {
  auto dir = make_private_temp_dir(parent, "vovezaraza-update-");
  if (!dir) return util::err(dir.error());
  struct Remove {
    std::filesystem::path dir, file;
    ~Remove() {
      if (!file.empty()) (void)::unlink(file.c_str());
      (void)::rmdir(dir.c_str());
    }
  } remove{*dir, {}};
  Fd writable(::open(dir->c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0700));
  if (!writable) {
    remove.file = *dir / "installer";
    writable.reset(::open(remove.file.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0700));
    if (!writable) return util::err(os_error_text(errno));
  }
  if (auto st = write_image(writable.get(), bytes); !st) return util::err(st.error());
  if (::fchmod(writable.get(), 0500) != 0) return util::err(os_error_text(errno));
  // As for the memory file: the start goes through a read-only descriptor (ETXTBSY otherwise).
  Fd readable(
      ::open(("/proc/self/fd/" + std::to_string(writable.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable) return util::err(os_error_text(errno));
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

namespace {

// Starts `image`; 0, or the errno of the last try. A fork by another thread in the instant before
// the writable descriptor was closed can still hold the image open for writing: that passes
// within moments.
int start_image(int image, char* const argv[]) {
  int failure = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) rt::this_task::sleep_for(std::chrono::milliseconds(50));
    failure = start_detached(image, argv);
    if (failure != ETXTBSY) break;
  }
  return failure;
}

// The system refuses to run a program from that file: a hardening setting or a noexec mount.
bool refused_to_run(int failure) {
  return failure == EACCES || failure == EPERM;
}

}  // namespace

util::Status hand_off_to_installer(std::string_view package, std::string_view install_mode) {
  std::string name = "vovezaraza-update";
  std::string mode(install_mode);
  std::vector<char*> argv = {name.data(), mode.data(), nullptr};

  // The roads in turn: a sealed memory file, then a private file in each folder of ours. A road
  // that cannot make the image, or whose image the system will not run, gives way to the next;
  // every other failure is the answer.
  std::string tried;
  bool made = false;
  auto image = sealed_image(package);
  if (image) {
    made = true;
    const int failure = start_image(image->get(), argv.data());
    if (failure == 0) return {};
    if (!refused_to_run(failure)) return util::err("启动安装程序失败: " + os_error_text(failure));
    tried = "a memory file (" + os_error_text(failure) + ")";
  } else {
    tried = "a memory file (" + image.error() + ")";
  }
  std::vector<std::filesystem::path> folders;
  if (auto runtime = user_runtime_dir()) folders.push_back(*runtime);
  if (auto data = app_data_dir(util::kIdentifier); data && make_private_dirs(*data)) {
    folders.push_back(*data);
  }
  for (const auto& folder : folders) {
    const std::string where = util::utf8_lossy(folder.native());
    auto file = private_file_image(folder, package);
    if (!file) {
      tried += ", " + where + " (" + file.error() + ")";
      continue;
    }
    made = true;
    const int failure = start_image(file->get(), argv.data());
    if (failure == 0) return {};
    if (!refused_to_run(failure)) return util::err("启动安装程序失败: " + os_error_text(failure));
    tried += ", " + where + " (" + os_error_text(failure) + ")";
  }
  const std::string advice =
      "; tried " + tried +
      ". Allow executable memory files (vm.memfd_noexec below 2), or give this user a folder "
      "where programs may run (XDG_RUNTIME_DIR or TMPDIR on a file system not mounted noexec)";
  return util::err((made ? "启动安装程序失败: " : "创建安装程序临时文件失败: ") +
                   std::string(made ? "the system refuses to run the installer"
                                    : "no place could hold the installer") +
                   advice);
}

}  // namespace vz::platform
