#include "platform/posix/fd.h"

#include <unistd.h>

#include <system_error>

namespace vz::platform {

std::string os_error_text(int code) {
  return std::system_category().message(code);
}

std::string os_error(int code) {
  return os_error_text(code) + " (os error " + std::to_string(code) + ")";
}

void Fd::reset(int fd) {
  // close() is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace vz::platform
