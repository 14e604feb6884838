// TCP on the IPv4 loopback, as much as the backend supervisor needs: finding a free port and one
// plain request/response exchange with time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/posix/fd.h"
#include "util/result.h"

namespace vz::platform {

// Binds a listener to 127.0.0.1 port 0, reads back the port the system chose and closes the
// listener again. The port is free at that moment only; another program may take it afterwards.
util::Result<std::uint16_t> free_loopback_port();

// A connected stream socket; closed when dropped.
class TcpStream {
 public:
  TcpStream(TcpStream&& other) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept = default;

  // Connects to 127.0.0.1:port, giving up after `timeout`.
  static util::Result<TcpStream> connect_loopback(std::uint16_t port,
                                                  std::chrono::milliseconds timeout);
  // Every later read fails when it waits longer than `timeout` for data.
  util::Status set_read_timeout(std::chrono::milliseconds timeout);
  util::Status write_all(std::string_view bytes);
  // Reads until the peer closes the connection, into a buffer of `initial_capacity` that grows.
  // Fails once more than `max_bytes` have come, or when the peer has not closed by `deadline`
  // (besides the read time-out, which bounds each wait).
  util::Result<std::string> read_to_end(std::size_t initial_capacity, std::size_t max_bytes,
                                        std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace vz::platform
