// Test support: a forwarding HTTP proxy on 127.0.0.1 for tests of proxy settings. It serves
// absolute-form requests ("GET http://127.0.0.1:PORT/x HTTP/1.1") and CONNECT tunnels, reaches
// only 127.0.0.1 and localhost (anything else is refused with 403) and records the request line of
// each connection. See http_server.h for the whole library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vz::test {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", the value for a proxy variable.
  std::string url() const;
  // The first request line of every connection, e.g. "CONNECT 127.0.0.1:4431 HTTP/1.1".
  std::vector<std::string> request_lines() const;

 private:
  void serve(int client);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vz::test
