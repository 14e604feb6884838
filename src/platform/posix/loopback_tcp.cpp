#include "platform/loopback_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/fd.h"

namespace vz::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding to port 0 lets the kernel pick the port, and `getsockname` reads back which one it
// chose. The socket closes on return, so the port was only free at the moment it was asked for.
util::Result<std::uint16_t> free_loopback_port() {
  const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::err(os_error(errno));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (!ok) return util::err(os_error(errno));
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

void TcpStream::close() {
  fd_.reset();
}

util::Result<TcpStream> TcpStream::connect_loopback(std::uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::err(os_error(errno));
  TcpStream s{Fd(fd)};
  const sockaddr_in a = loopback(port);
  // A non-blocking connect usually answers EINPROGRESS; the connection then counts as finished
  // once poll reports the socket writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return util::err(os_error(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    // A negative timeout reaches poll as a negative count, and poll then waits with no limit.
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (n < 0) return util::err(os_error(errno));
    if (n == 0) return util::err("connection timed out");
    int so = 0;
    socklen_t len = sizeof so;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return util::err(os_error(errno));
    // SO_ERROR holds the outcome of the connect that poll saw finish; a refused port shows up here
    // as ECONNREFUSED.
    if (so != 0) return util::err(os_error(so));
  }
  // Back to blocking: reads and writes wait, bounded by the socket's time-outs.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return util::err(os_error(errno));
  }
  return s;
}

util::Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  // A zero time-out means receives wait without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return util::err(os_error(errno));
  }
  return {};
}

util::Status TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that already closed must give an error here, not end the shell.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(os_error(errno));
    }
    // A send may take only part of the bytes; the view moves past what went out, and the loop
    // sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<std::string> TcpStream::read_to_end(std::size_t initial_capacity,
                                                 std::size_t max_bytes,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::string data;
  // The buffer starts with at least one byte and never grows beyond max_bytes + 1. For example,
  // with initial_capacity 0 and max_bytes 10 it grows 1, 2, 4, 8, 11.
  data.resize(std::clamp<std::size_t>(initial_capacity, 1, max_bytes + 1));
  std::size_t used = 0;
  for (;;) {
    // Each recv waits at most the socket's read time-out, so the deadline is passed by no more.
    if (std::chrono::steady_clock::now() >= deadline) return util::err("read timed out");
    // One byte more than allowed is room enough to tell that the limit was passed.
    if (used == data.size()) data.resize(std::min(data.size() * 2, max_bytes + 1));
    const ssize_t n = ::recv(fd_.get(), data.data() + used, data.size() - used, 0);
    // Zero bytes means the peer closed its side: everything it sent has been read.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN here is what a receive returns when the SO_RCVTIMEO wait runs out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return util::err("read timed out");
      return util::err(os_error(errno));
    }
    used += static_cast<std::size_t>(n);
    // With max_bytes 10, an 11th byte makes used 11 and fails the read, so a reply of exactly 10
    // bytes still passes.
    if (used > max_bytes) return util::err("response too large");
  }
  data.resize(used);
  return data;
}

}  // namespace vz::platform
