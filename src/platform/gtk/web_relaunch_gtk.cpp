#include "platform/gtk/web_relaunch_gtk.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/log.h"

extern char** environ;

namespace vz::platform::gtk {
namespace {

using namespace std::chrono_literals;

// What WebKit's launcher says when the helper closed its end of the id socket unwritten.
constexpr std::string_view kHelperFailure = "readPIDFromPeer";
// A helper that can never start would otherwise restart the program as fast as it can.
constexpr auto kPauseAtLimit = 2s;
constexpr auto kReapDeadline = 2s;
// Long enough for an exit sequence under way on another thread to end the process.
constexpr auto kOtherExitWait = 5s;

struct Relaunch {
  std::function<bool()> end_program;
  WebProcessEnds* ends = nullptr;
  std::vector<std::string> argv;  // this program's, read at install time
  std::atomic<bool> started{false};
};

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, gsize(field.length));
}

std::string_view message_of(const GLogField* fields, gsize n) {
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) return field_text(fields[i]);
  }
  return {};
}

std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find('\0', at);
    argv.push_back(all.substr(at, end == all.npos ? all.npos : end - at));
    if (end == all.npos) break;
    at = end + 1;
  }
  return argv;
}

// The parent of `pid` as /proc says now; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == stat.npos || close + 4 >= stat.size()) return -1;
  return pid_t(std::atol(stat.c_str() + close + 4));
}

// Every child of this process is killed and reaped: WebKit's other helpers, whose connections
// end with this image, and a backend that is still being started, whose handle the start thread
// holds: the new image starts a backend of its own. A child is signalled through a descriptor
// taken while it was still ours, so an id that another thread reaped meanwhile is never hit.
void end_children() {
  const pid_t self = ::getpid();
  std::vector<pid_t> killed;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end || parent_of(pid_t(pid)) != self) continue;
      const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
      if (fd < 0) continue;
      if (parent_of(pid_t(pid)) == self &&
          ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
        killed.push_back(pid_t(pid));
      }
      ::close(fd);
    }
    ::closedir(proc);
  }
  const auto deadline = std::chrono::steady_clock::now() + kReapDeadline;
  for (const pid_t pid : killed) {
    // Another thread may reap it first (ECHILD); a child stuck in the kernel is left behind.
    while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
}

// No descriptor of this image reaches the next one, the single-instance guard's above all.
void close_on_exec_all() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
}

// The file of the running program: under its own name, so that the new image keeps the program's
// name in the process table; through the kernel's link to the image when an update has replaced
// the file under that name since.
std::string running_program() {
  constexpr const char* kImage = "/proc/self/exe";
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(kImage, path.data(), path.size() - 1);
  if (n <= 0) return kImage;
  path.resize(std::size_t(n));
  struct stat named {
  }, running{};
  if (::stat(path.c_str(), &named) != 0 || ::stat(kImage, &running) != 0 ||
      named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
    return kImage;
  }
  return path;
}

// Returns only when the program cannot be started anew; WebKit's abort follows.
void relaunch(Relaunch& r, std::string_view message) noexcept {
  try {
    util::log_err("sidecar", "WebKit: " + std::string(message));
    if (r.started.exchange(true)) return;
    util::log_err("sidecar", "WebKit could not start a helper process; starting the shell anew");
    const bool at_limit = r.ends->add(WebProcessEnds::Clock::now());
    if (!r.end_program()) {
      std::this_thread::sleep_for(kOtherExitWait);
      ::_exit(0);
    }
    end_children();
    if (at_limit) std::this_thread::sleep_for(kPauseAtLimit);

    const std::string handed_over = r.ends->handed_over();
    const std::string_view name =
        std::string_view(handed_over).substr(0, handed_over.find('=') + 1);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with(name)) env.push_back(*e);
    }
    env.push_back(const_cast<char*>(handed_over.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : r.argv)
      argv.push_back(arg.data());
    argv.push_back(nullptr);

    sigset_t all;
    sigemptyset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    close_on_exec_all();
    const std::string program = running_program();
    ::execve(program.c_str(), argv.data(), env.data());
    util::log_err("sidecar", std::string("cannot start the shell anew: ") + std::strerror(errno));
  } catch (...) {
    util::log_err("sidecar", "cannot start the shell anew");
  }
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & G_LOG_LEVEL_ERROR) {
    const std::string_view message = message_of(fields, n);
    if (message.find(kHelperFailure) != message.npos) {
      relaunch(*static_cast<Relaunch*>(data), message);
    }
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

}  // namespace

void relaunch_on_helper_failure(std::function<bool()> end_program, WebProcessEnds& ends) {
  // Never freed: the writer may run until the very end of the process.
  auto* r = new Relaunch;
  r->end_program = std::move(end_program);
  r->ends = &ends;
  r->argv = read_cmdline();
  if (r->argv.empty()) r->argv.push_back("vovezaraza");
  g_log_set_writer_func(&write_log, r, nullptr);
}

}  // namespace vz::platform::gtk
