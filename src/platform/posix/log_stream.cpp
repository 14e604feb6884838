#include "platform/log_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

namespace vz::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long one line that the stream took only in part may wait for room for the rest. A reader
// that stalls for longer gets the line cut short; the wait is the most a log call ever blocks.
constexpr std::chrono::milliseconds kRestOfLineWait{50};

// One standard stream as the log writes to it.
struct Stream {
  int fd;
  // A description of the stream's pipe, FIFO or terminal of our own, opened non-blocking: setting
  // O_NONBLOCK on the inherited one would change it for every process that shares it (the
  // terminal's shell among them). Reopened when the stream is pointed elsewhere (a dup2).
  int own = -1;
  dev_t own_dev = 0;
  ino_t own_ino = 0;
  // The last line went out only in part: the next one begins on a line of its own.
  bool torn = false;
};

// One lock for both streams: lines of threads that log together (start thread, heartbeat, output
// relay, policy checks) must not interleave, also where both streams lead to the same pipe.
std::mutex& log_lock() {
  static auto* m = new std::mutex;  // never destroyed: threads may log while the process exits
  return *m;
}
Stream& stream(int fd) {
  static auto* s = new Stream[2]{{STDOUT_FILENO}, {STDERR_FILENO}};
  return s[fd == STDOUT_FILENO ? 0 : 1];
}

enum class Way { blocking, nonblocking, socket, polled };

// The descriptor to write to and how. Regular files and block devices never wait on a reader; a
// pipe, FIFO or character device (a terminal) does, so it gets a non-blocking description of its
// own, and a socket is sent to without waiting. Without /proc, writes to a pipe are cut into
// pieces that fit the room poll reported.
int target(Stream& s, const struct stat& st, Way& way) {
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    way = Way::blocking;
    return s.fd;
  }
  if (S_ISSOCK(st.st_mode)) {
    way = Way::socket;
    return s.fd;
  }
  if (s.own >= 0 && s.own_dev == st.st_dev && s.own_ino == st.st_ino) {
    way = Way::nonblocking;
    return s.own;
  }
  if (s.own >= 0) ::close(s.own);
  const std::string self = "/proc/self/fd/" + std::to_string(s.fd);
  s.own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  s.own_dev = st.st_dev;
  s.own_ino = st.st_ino;
  if (s.own >= 0) {
    way = Way::nonblocking;
    return s.own;
  }
  way = Way::polled;
  return s.fd;
}

bool wait_writable(int fd, Clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) return (p.revents & POLLOUT) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Bytes taken (0 when the stream has no room now), or -1 when the stream cannot be written at all.
ssize_t write_some(int fd, Way way, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n;
    if (way == Way::socket) {
      n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (way == Way::polled) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return 0;
      // Room for one atomic pipe write at least, when poll says so.
      n = ::write(fd, data, size < PIPE_BUF ? size : PIPE_BUF);
    } else {
      n = ::write(fd, data, size);
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void write_line(int fd, std::string line) {
  std::lock_guard lock(log_lock());
  Stream& s = stream(fd);
  struct stat st {};
  if (::fstat(s.fd, &st) != 0) return;  // a closed stream: the line is lost
  Way way = Way::blocking;
  const int out = target(s, st, way);
  if (s.torn) line.insert(line.begin(), '\n');

  // A stream with no room for the line's first byte loses the line whole; one that takes part of
  // it gets a short while for the rest.
  std::size_t done = 0;
  Clock::time_point until{};
  while (done < line.size()) {
    const ssize_t n = write_some(out, way, line.data() + done, line.size() - done);
    if (n < 0) return;
    if (n == 0) {
      if (done == 0) return;
      if (until == Clock::time_point{}) until = Clock::now() + kRestOfLineWait;
      if (Clock::now() >= until || !wait_writable(out, until)) {
        s.torn = true;
        return;
      }
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  s.torn = false;
}

}  // namespace

void write_log_line(StandardStream stream, std::string line) {
  write_line(stream == StandardStream::Out ? STDOUT_FILENO : STDERR_FILENO, std::move(line));
}

}  // namespace vz::platform
