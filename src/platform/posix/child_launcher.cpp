#include "platform/child_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/posix/fd.h"

extern char** environ;

namespace vz::platform {

namespace {

// A line costs its bytes and a little for its place in the queue, so that a flood of empty lines
// is bounded too.
std::size_t weight(const ChildEvent& e) {
  if (const auto* o = std::get_if<StdoutLine>(&e)) return o->bytes.size() + 64;
  if (const auto* r = std::get_if<StderrLine>(&e)) return r->bytes.size() + 64;
  return 0;
}

}  // namespace

void ChildEvents::push(ChildEvent e) {
  const std::size_t w = weight(e);
  {
    std::unique_lock lock(m_);
    if (w > 0)
      room_.wait(lock, [&] { return closed_ || queued_ == 0 || queued_ + w <= capacity_; });
    if (closed_) return;
    queue_.push_back(std::move(e));
    queued_ += w;
  }
  cv_.notify_one();
}

void ChildEvents::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
  room_.notify_all();
}

std::optional<ChildEvent> ChildEvents::recv() {
  std::optional<ChildEvent> e;
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    e = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= weight(*e);
  }
  room_.notify_all();
  return e;
}

std::size_t ChildEvents::pending() const {
  std::lock_guard lock(m_);
  return queue_.size();
}

std::size_t ChildEvents::queued_bytes() const {
  std::lock_guard lock(m_);
  return queued_;
}

namespace {

// What the handle and the child's two threads share. The waiter reaps the child under `m` and only
// while nobody holds its id; `kill` and every hold signal only under `m` or a hold while the child
// is not reaped: so a signal can never reach another process that got the id after the reap.
struct ChildState {
  pid_t pid = 0;
  std::mutex m;
  std::condition_variable cv;
  int holds = 0;
  bool reaped = false;
  int status = 0;
  // The waiter writes one byte here when the child has exited: the reader then takes what is in
  // the pipes at that moment and stops, even when a descendant keeps them open.
  Fd exited_r, exited_w;
};

class PosixChild final : public ChildHandle {
 public:
  explicit PosixChild(std::shared_ptr<ChildState> st) : st_(std::move(st)) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(st_->pid); }
  PidHold hold_pid() override {
    std::lock_guard lock(st_->m);
    if (st_->reaped) return {};
    ++st_->holds;
    return PidHold(static_cast<std::uint32_t>(st_->pid), [st = st_] {
      {
        std::lock_guard l(st->m);
        --st->holds;
      }
      st->cv.notify_all();
    });
  }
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

// Splits one stream's bytes into lines; the line end ("\n", or "\r\n") is not part of a line. A
// line longer than kMaxLineBytes is passed on in pieces of that length. Only new bytes are searched
// for a line end, so a long open line costs nothing more per read.
struct LineSplitter {
  std::string pending;  // the open line: at most kMaxLineBytes, plus a '\r' a line end may follow

  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      append(chunk.substr(0, nl), emit);
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      emit(std::exchange(pending, {}));
    }
  }
  template <class Emit>
  void finish(Emit&& emit) {
    if (pending.size() > kMaxLineBytes) cut(emit);
    if (!pending.empty()) emit(std::exchange(pending, {}));
  }

 private:
  template <class Emit>
  void cut(Emit& emit) {
    emit(pending.substr(0, kMaxLineBytes));
    pending.erase(0, kMaxLineBytes);
  }
  // `part` holds no line end.
  template <class Emit>
  void append(std::string_view part, Emit& emit) {
    while (!part.empty()) {
      // More bytes follow that are no line end, so a held '\r' is part of the line after all.
      if (pending.size() > kMaxLineBytes) cut(emit);
      const std::size_t take = std::min(part.size(), kMaxLineBytes + 1 - pending.size());
      pending.append(part.substr(0, take));
      part.remove_prefix(take);
    }
    if (pending.size() > kMaxLineBytes && pending.back() != '\r') cut(emit);
  }
};

// Reads both pipes until both are closed, or until the child has exited: then it takes only what
// the pipes hold at that moment, so that a descendant that keeps them open cannot hold back the
// end. Each line is pushed as it is complete; a push that waits for room in the channel stops the
// reading, and the child's writes then wait in turn.
void read_output(Fd& out, Fd& err, const Fd& exited, ChildEvents& events) {
  std::array<pollfd, 3> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0},
                            pollfd{exited.get(), POLLIN, 0}};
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
  auto fail = [&](int e) {
    events.push(ChildError{"failed to read the child's output: " + os_error(e)});
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (fds[2].revents != 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        int left = 0;
        if (::ioctl(fds[i].fd, FIONREAD, &left) != 0) left = 0;
        while (left > 0) {
          const ssize_t n =
              ::read(fds[i].fd, buf.data(), std::min(buf.size(), static_cast<std::size_t>(left)));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          left -= static_cast<int>(n);
          split[i].feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), emit_to(i));
        }
        split[i].finish(emit_to(i));
      }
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
      if (n < 0) return fail(errno);
      split[i].finish(emit_to(i));
      fds[i].fd = -1;
    }
  }
}

void reader_thread(std::shared_ptr<ChildState> st, std::shared_ptr<Fd> out, std::shared_ptr<Fd> err,
                   std::shared_ptr<ChildEvents> events) {
  read_output(*out, *err, st->exited_r, *events);
  out->reset();
  err->reset();
}

// The child's watcher thread: sees the child end, lets the reader take the rest of its output,
// reaps the child as soon as nobody holds its id (so no zombie is left behind even while a
// descendant still holds its pipes), and reports the end last. It owns the reader: the end is
// reported only once the reader has delivered the output and closed the pipes.
void watch_child(std::shared_ptr<ChildState> st, std::shared_ptr<ChildEvents> events,
                 std::shared_ptr<std::jthread> reader) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  while (::write(st->exited_w.get(), "x", 1) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->holds == 0; });
    int status = 0;
    while (::waitpid(st->pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->status = status;
    st->reaped = true;
  }
  st->cv.notify_all();
  reader->join();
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
    int exited[2];
    if (::pipe2(exited, O_CLOEXEC) != 0) return util::err(os_error(errno));
    Fd exited_r(exited[0]), exited_w(exited[1]);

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
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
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
    st->exited_r = std::move(exited_r);
    st->exited_w = std::move(exited_w);
    auto events = std::make_shared<ChildEvents>();
    // The reader belongs to the watcher, which joins it before it reports the end.
    auto reader = std::make_shared<std::jthread>();
    try {
      *reader = std::jthread(reader_thread, st, std::make_shared<Fd>(std::move(out_r)),
                             std::make_shared<Fd>(std::move(err_r)), events);
    } catch (const std::system_error& e) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return util::err(std::string("failed to watch the child: ") + e.what());
    }
    try {
      // Detached: it ends with the child, which may outlive the handle and the launcher (dropping
      // the handle leaves it running), and it holds only what it shares with the handle.
      std::thread(watch_child, st, events, reader).detach();
    } catch (const std::system_error& e) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      // Nobody reads these events: the reader stops at once, even while a descendant of the
      // killed child keeps the pipes open.
      events->close();
      while (::write(st->exited_w.get(), "x", 1) < 0 && errno == EINTR) {
      }
      reader->join();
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
