/*
 * Runs a proxy on a loopback port. An acceptor thread polls the listener and starts one thread per
 * connection. Each connection thread reads the request head and records its first line. It then
 * either opens a CONNECT tunnel or rewrites an absolute-form request to origin form and forwards
 * it. Both paths then relay bytes both ways until one side closes. The mutex guards the recorded
 * lines, the client sockets and the thread list.
 */
#include "tests/support/forward_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "tests/support/socket_util.h"

namespace vz::test {
namespace {

// Splits "host:port" (host 127.0.0.1 or localhost only).
bool split_authority(std::string_view authority, std::string& host, uint16_t& port) {
  // rfind takes the last colon as the port separator, so from_chars fails on a port that is not a
  // number or exceeds 65535.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(authority.substr(0, colon));
  const auto p = authority.substr(colon + 1);
  return std::from_chars(p.data(), p.data() + p.size(), port).ec == std::errc();
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // The 200 ms time-out only bounds each wait. The loop ends when a recv returns end of stream
    // or an error, for example after the destructor shuts down the client socket.
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!detail::send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

ForwardProxy::ForwardProxy() {
  listen_fd_ = detail::listen_loopback(port_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      if (!detail::wait_readable(listen_fd_, 50)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(m_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

ForwardProxy::~ForwardProxy() {
  stopping_ = true;
  // Joining the acceptor first means no socket or thread is added while the others are shut down
  // and joined. The shutdown makes blocked recv calls return, so the connection threads can
  // finish.
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(m_);
    for (int fd : fds_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_)
    t.join();
  for (int fd : fds_)
    ::close(fd);
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard lock(m_);
  return lines_;
}

void ForwardProxy::serve(int client) {
  std::string in;
  char buf[16384];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    // A head longer than 64 KiB, or a connection that ends first, closes the session without an
    // answer.
    if (n <= 0 || in.size() > 65536) return;
    in.append(buf, static_cast<size_t>(n));
  }
  const std::string line = in.substr(0, in.find("\r\n"));
  {
    std::lock_guard lock(m_);
    lines_.push_back(line);
  }
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  uint16_t port = 0;
  std::string forward;  // what the origin gets first
  if (method == "CONNECT") {
    if (!split_authority(target, host, port)) return;
  } else {
    constexpr std::string_view kHttp = "http://";
    if (target.rfind(kHttp, 0) != 0) return;
    const auto slash = target.find('/', kHttp.size());
    const std::string authority = target.substr(kHttp.size(), slash - kHttp.size());
    if (!split_authority(authority.find(':') == std::string::npos ? authority + ":80" : authority,
                         host, port))
      return;
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    forward = method + " " + path + line.substr(sp2) + in.substr(line.size());
  }
  const int origin = detail::connect_loopback(host, port);
  // Any failed connect to the origin is answered 403.
  if (origin < 0) {
    detail::send_all(client,
                     "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (method == "CONNECT") {
    // Bytes the client sent after the CONNECT head are passed on to the origin before relaying
    // starts.
    const std::string rest = in.substr(end + 4);
    if (!detail::send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
        (!rest.empty() && !detail::send_all(origin, rest))) {
      ::close(origin);
      return;
    }
  } else if (!detail::send_all(origin, forward)) {
    ::close(origin);
    return;
  }
  relay(client, origin);
  ::close(origin);
}

}  // namespace vz::test
