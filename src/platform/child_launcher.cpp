#include "platform/child_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "platform/paths.h"

extern char** environ;

namespace vz::platform {

void ChildEvents::push(ChildEvent e) {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void ChildEvents::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<ChildEvent> ChildEvents::recv() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ChildEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::size_t ChildEvents::pending() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

namespace {

std::string os_error(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What the handle and the child's two threads share. The waiter reaps the child under `m`, and
// `kill` signals only under `m` while the child is not reaped: so a signal can never reach another
// process that got the id after the child was reaped.
struct ChildState {
  pid_t pid = 0;
  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;
  int status = 0;
  bool output_done = false;  // the reader has seen the end of both pipes
};

class PosixChild final : public ChildHandle {
 public:
  explicit PosixChild(std::shared_ptr<ChildState> st) : st_(std::move(st)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(st_->pid); }
  util::Status kill() override {
    std::unique_lock lock(st_->m);
    if (!st_->reaped && ::kill(st_->pid, SIGKILL) != 0 && errno != ESRCH) {
      return util::err(os_error(errno));
    }
    st_->cv.wait(lock, [&] { return st_->reaped; });
    return {};
  }

 private:
  std::shared_ptr<ChildState> st_;
};

// Splits one stream's bytes into lines; the line end ("\n", or "\r\n") is not part of a line.
struct LineSplitter {
  std::string pending;
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    pending.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      emit(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending.empty()) emit(std::exchange(pending, {}));
  }
};

// Reads both pipes until both are closed by every process that holds them.
void read_output(Fd& out, Fd& err, ChildEvents& events) {
  std::array<pollfd, 2> fds{pollfd{out.fd, POLLIN, 0}, pollfd{err.fd, POLLIN, 0}};
  std::array<LineSplitter, 2> split;
  auto emit_to = [&](int i) {
    return [&events, i](std::string line) {
      if (i == 0) {
        events.push(StdoutLine{std::move(line)});
      } else {
        events.push(StderrLine{std::move(line)});
      }
    };
  };
  std::string buf(64 * 1024, '\0');
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      events.push(ChildError{"failed to read the child's output: " + os_error(errno)});
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        split[i].feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), emit_to(i));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        events.push(ChildError{"failed to read the child's output: " + os_error(errno)});
        return;
      }
      split[i].finish(emit_to(i));
      fds[i].fd = -1;
    }
  }
}

void reader_thread(std::shared_ptr<ChildState> st, std::shared_ptr<Fd> out, std::shared_ptr<Fd> err,
                   std::shared_ptr<ChildEvents> events) {
  read_output(*out, *err, *events);
  out->reset();
  err->reset();
  {
    std::lock_guard lock(st->m);
    st->output_done = true;
  }
  st->cv.notify_all();
}

// The child's watcher thread: reaps the child as soon as it ends (so no zombie is left behind even
// while a descendant still holds its pipes), then waits until all output is delivered and reports
// the end last.
void watch_child(std::shared_ptr<ChildState> st, std::shared_ptr<ChildEvents> events) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard lock(st->m);
    int status = 0;
    while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->status = status;
    st->reaped = true;
  }
  st->cv.notify_all();
  {
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->output_done; });
  }
  Terminated t;
  if (WIFEXITED(st->status)) t.code = WEXITSTATUS(st->status);
  if (WIFSIGNALED(st->status)) t.signal = WTERMSIG(st->status);
  events->push(t);
  events->close();
}

class PosixLauncher final : public ChildLauncher {
 public:
  util::Result<std::filesystem::path> resolve(std::string_view name,
                                              const std::filesystem::path& folder) override {
    if (!folder.empty()) return folder / std::string(name);
    auto dir = executable_dir();
    if (!dir) return util::err(dir.error());
    return *dir / std::string(name);
  }

  util::Result<Spawned> spawn(const Command& cmd) override {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return util::err(os_error(errno));
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return util::err(os_error(errno));
    Fd err_r(err[0]), err_w(err[1]);

    // The environment: the shell's own, less the names that are set here, then those in order.
    std::set<std::string> added;
    for (const auto& [k, v] : cmd.env)
      added.insert(k);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (added.count(std::string(entry.substr(0, eq)))) continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : cmd.env)
      env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = cmd.program.native();
    std::array<char*, 2> argv{program.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    // Nothing else of the shell's reaches the backend: the web view's process pipes and sockets
    // (some are inheritable on purpose, for the web view's own helpers) would otherwise be held
    // open by the backend for as long as it runs.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The shell's own signal mask and ignored signals (a web view ignores SIGPIPE) must not leak
    // into the backend.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return util::err(os_error(rc));
    // Only the child may hold the write ends, or the reader would never see the end of output.
    out_w.reset();
    err_w.reset();

    auto st = std::make_shared<ChildState>();
    st->pid = pid;
    auto events = std::make_shared<ChildEvents>();
    // Both threads are detached and end by themselves: the reader at the end of output, the
    // watcher after the child is reaped and the reader is done.
    try {
      std::thread(reader_thread, st, std::make_shared<Fd>(std::move(out_r)),
                  std::make_shared<Fd>(std::move(err_r)), events)
          .detach();
    } catch (const std::system_error& e) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return util::err(std::string("failed to watch the child: ") + e.what());
    }
    try {
      std::thread(watch_child, st, events).detach();
    } catch (const std::system_error& e) {
      // The reader ends by itself once the killed child's pipes close.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return util::err(std::string("failed to watch the child: ") + e.what());
    }
    return Spawned{std::move(events), std::make_unique<PosixChild>(std::move(st))};
  }
};

}  // namespace

std::unique_ptr<ChildLauncher> system_child_launcher() {
  return std::make_unique<PosixLauncher>();
}

}  // namespace vz::platform
