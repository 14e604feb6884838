/*
 * Keeps one instance per user and session with an abstract Unix socket name. The launch that binds
 * the name becomes the Primary, whose thread accepts launches one at a time. A later launch
 * connects, sends one JSON line with its arguments and working folder, and counts as handed over
 * only when "ok" comes back. Every wait on a connection is bounded by kIoTimeoutMs, and reads are
 * capped near kMaxMessage.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace vz::platform {
namespace {

constexpr size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 3000;

// Move-only owner; with move assignment deleted, the descriptor is fixed at construction.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_un socket_address(const std::string& identifier, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL byte, then the text (not NUL-terminated).
  // One instance per user session: the user, and the session's runtime folder when there is one.
  std::string name = identifier + ".instance." + std::to_string(::getuid());
  // The runtime folder's hash gives two sessions of the same user different names.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a: short, stable, enough to tell apart
    for (const char* c = runtime; *c; ++c)
      h = (h ^ std::uint8_t(*c)) * 1099511628211ull;
    name += '.';
    name += std::to_string(h);
  }
  // Cut to fit after the leading NUL byte; the length counts the header, the NUL and n bytes, so a
  // 10-byte name gives offsetof plus 11.
  const size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

// False on timeout, on error, or when interrupted.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kIoTimeoutMs) == 1;
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    if (!wait_for(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL makes a closed peer an error return, not SIGPIPE.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool read_line(int fd, std::string* out) {
  char buf[4096];
  while (out->find('\n') == std::string::npos) {
    // The cap is checked before each read, so `out` may pass kMaxMessage by up to one buffer.
    if (out->size() > kMaxMessage || !wait_for(fd, POLLIN)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buf, size_t(n));
  }
  // Keeps only the text before the first newline; later bytes are dropped.
  out->resize(out->find('\n'));
  return true;
}

class Primary final : public SingleInstance {
 public:
  Primary(Fd listener, std::function<void(SecondLaunch)> on_second)
      : listener_(std::move(listener)), on_second_(std::move(on_second)) {
    // stop_ is declared before thread_, so it is set up before serve() starts.
    thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override {
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      // A timeout or error loops back, so stop_ is checked at least every 500 ms.
      if (::poll(&p, 1, 500) <= 0) continue;
      Fd conn(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd < 0) continue;
      // Only a launch by the same user may reach the running instance.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid()) {
        continue;
      }
      std::string line;
      // A failed read closes without a reply, and the launch's own read_line then fails.
      if (!read_line(conn.fd, &line)) continue;
      SecondLaunch launch;
      // No exceptions: bad JSON is not an object, and the empty launch is still answered.
      const auto msg = nlohmann::json::parse(line, nullptr, false);
      if (msg.is_object()) {
        if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
          for (const auto& v : *a) {
            if (v.is_string()) launch.args.push_back(v.get<std::string>());
          }
        }
        if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) {
          launch.cwd = c->get<std::string>();
        }
      }
      // The reply goes before the callback, so the launch does not wait on it; a failed write is
      // ignored.
      write_all(conn.fd, "ok\n");
      if (on_second_) on_second_(std::move(launch));
    }
  }

  Fd listener_;
  std::function<void(SecondLaunch)> on_second_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Hands our launch to a running instance. True when it confirmed.
bool hand_over(const sockaddr_un& addr, socklen_t len, const std::vector<std::string>& args) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return false;
  std::error_code ec;
  // An unknown working folder is sent as an empty string.
  const auto cwd = std::filesystem::current_path(ec);
  nlohmann::json args_json = nlohmann::json::array();
  for (const auto& a : args)
    args_json.push_back(util::utf8_lossy(a));
  const nlohmann::json msg = {{"args", args_json},
                              {"cwd", ec ? std::string() : util::utf8_lossy(cwd.string())}};
  std::string reply;
  return write_all(s.fd, msg.dump() + "\n") && read_line(s.fd, &reply) && reply == "ok";
}

}  // namespace

SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::string>& args,
                                              std::function<void(SecondLaunch)> on_second) {
  socklen_t len = 0;
  const sockaddr_un addr = socket_address(identifier, &len);
  // Two launches at the same moment: one binds, the other finds it on the next round.
  for (int round = 0; round < 5; ++round) {
    // The peer answered "ok": this process is not the instance.
    if (hand_over(addr, len, args)) return {nullptr, true};
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) break;
    // Binding fails with EADDRINUSE while another process holds the name; the next round hands
    // over to it. The pauses are 50, 100, 150, 200 and 250 ms.
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
        ::listen(listener.fd, 8) == 0) {
      return {std::make_unique<Primary>(std::move(listener), std::move(on_second)), false};
    }
    if (errno != EADDRINUSE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round + 1)));
  }
  // No guard and no handover.
  return {nullptr, false};
}

}  // namespace vz::platform
