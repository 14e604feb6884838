/*
 * Accepts every loopback connection on a background thread and keeps each descriptor open, unread
 * and unwritten, until destruction, so clients connect but never get an answer.
 */
#include "tests/support/silent_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/socket_util.h"

namespace vz::test {

SilentServer::SilentServer() {
  listen_fd_ = detail::listen_loopback(port_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      // The 50 ms poll lets the loop see stopping_ soon after the destructor sets it.
      if (!detail::wait_readable(listen_fd_, 50)) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(m_);
      held_.push_back(fd);
      ++accepted_;
    }
  });
}

SilentServer::~SilentServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  for (int fd : held_)
    ::close(fd);
}

std::string SilentServer::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vz::test
