// Test support: a server on 127.0.0.1 that accepts every connection and never sends a byte (nor
// reads one), for time-out tests. See http_server.h for the whole library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vz::test {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  // `scheme` + "://127.0.0.1:PORT" + `path`; the scheme only tells the client what to try.
  std::string url(std::string_view scheme, std::string_view path = "") const;
  size_t accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread acceptor_;
};

}  // namespace vz::test
