// An owned file descriptor, and the text of an operating-system error code, for the POSIX side of
// the platform layer. No system header comes in through here, so the core may use `os_error` too.
#pragma once

#include <string>
#include <utility>

namespace vz::platform {

// The system's text for `code` with the code after it: "No such file or directory (os error 2)".
std::string os_error(int code);
// The system's text alone: "No such file or directory".
std::string os_error_text(int code);

// One open file descriptor, closed when the owner drops it. Move-only; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it (to close it by hand, and see how that went).
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace vz::platform
