// Small POSIX socket helpers shared by the test servers (internal to vz_test_support).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vz::test::detail {

// Opens a listening TCP socket on 127.0.0.1 on a free port; throws std::runtime_error on failure.
int listen_loopback(uint16_t& port);
// Waits up to `ms` for the descriptor to become readable; true when it is.
bool wait_readable(int fd, int ms);
// Connects to host:port where host is 127.0.0.1 or localhost; -1 on failure.
int connect_loopback(std::string_view host, uint16_t port);
// Writes everything (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Ignores SIGPIPE for the process, once: a TLS write to a closed peer must not end the test.
void ignore_sigpipe();
// Initialises OpenSSL without its exit handler, as the shell's TLS policy does: the code under test
// runs transfers on pool threads that may still be inside OpenSSL when main() returns. Call before
// any other OpenSSL use of the test support.
void init_openssl();

}  // namespace vz::test::detail
