#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/posix/fd.h"
#include "util/text.h"

namespace vz::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxMessage = 256 * 1024;  // one launch: its arguments and working folder
constexpr size_t kMaxReply = 64;
constexpr size_t kMaxClients = 32;               // served at once; more are turned away
constexpr size_t kMaxHeld = 4;                   // launches kept until the window host takes them
constexpr auto kServeTime = milliseconds(3000);  // a client's whole stay, from its accept
constexpr auto kHandOverTime = milliseconds(5000);  // a launch's whole hand-over
constexpr int kAbstractNames = 8;

// One place the guard may live: a socket file (with its lock file) or an abstract name.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::string path;  // empty for an abstract name
  std::string lock_path;
};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::getuid();
}

// The runtime folder, when it is one only this user can write: a real folder (no symlink) that
// is ours and not writable by group or others.
std::optional<std::string> private_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  return std::string(dir);
}

std::vector<Address> guard_addresses(const std::string& identifier) {
  std::vector<Address> out;
  if (auto dir = private_runtime_dir()) {
    Address a;
    a.path = *dir;
    a.path.append("/").append(identifier).append(".instance");
    a.lock_path = a.path;
    a.lock_path.append(".lock");
    if (a.path.size() < sizeof(a.addr.sun_path)) {
      a.addr.sun_family = AF_UNIX;
      std::memcpy(a.addr.sun_path, a.path.c_str(), a.path.size() + 1);
      a.len = socklen_t(offsetof(sockaddr_un, sun_path) + a.path.size() + 1);
      out.push_back(std::move(a));
      return out;
    }
  }
  // No usable runtime folder: abstract names, one set per user and session.
  std::string base = identifier;
  base.append(".instance.").append(std::to_string(::getuid()));
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a: short, stable, enough to tell apart
    for (const char* c = runtime; *c; ++c)
      h = (h ^ std::uint8_t(*c)) * 1099511628211ull;
    base.append(".").append(std::to_string(h));
  }
  for (int i = 0; i < kAbstractNames; ++i) {
    std::string name = base;
    if (i > 0) name.append("~").append(std::to_string(i));
    Address a;
    a.addr.sun_family = AF_UNIX;
    // A leading NUL byte, then the name (not NUL-terminated).
    const size_t n = std::min(name.size(), sizeof(a.addr.sun_path) - 1);
    std::memcpy(a.addr.sun_path + 1, name.data(), n);
    a.len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
    out.push_back(std::move(a));
  }
  return out;
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool read_line(int fd, size_t limit, Clock::time_point deadline, std::string* out) {
  char buf[256];
  while (out->find('\n') == std::string::npos) {
    if (out->size() > limit) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) != 1) return false;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit + 1 - out->size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out->append(buf, size_t(n));
  }
  out->resize(out->find('\n'));
  return true;
}

SecondLaunch parse_launch(const std::string& line) {
  SecondLaunch launch;
  const auto msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object()) return launch;
  if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) launch.args.push_back(v.get<std::string>());
    }
  }
  if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) {
    launch.cwd = c->get<std::string>();
  }
  return launch;
}

class Primary final : public SingleInstance {
 public:
  explicit Primary(Fd listener) : listener_(std::move(listener)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  void deliver_to(std::function<void(SecondLaunch)> deliver) override {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
    while (deliver_ && !held_.empty()) {
      deliver_(std::move(held_.front()));
      held_.pop_front();
    }
  }

 private:
  struct Client {
    Fd fd;
    Clock::time_point deadline;
    std::string in;
    std::string out;  // the reply, once the launch is read
  };

  void serve() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
      int timeout = 500;
      for (const auto& c : clients) {
        fds.push_back(pollfd{c.fd.get(), short(c.out.empty() ? POLLIN : POLLOUT), 0});
        timeout = std::min(timeout, remaining_ms(c.deadline));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (stop_) break;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 1].revents != 0 && !step(clients[i])) clients[i].fd = Fd();
      }
      const auto now = Clock::now();
      std::erase_if(clients,
                    [now](const Client& c) { return c.fd.get() < 0 || c.deadline <= now; });
      if (fds[0].revents & POLLIN) accept_all(clients);
    }
  }

  void accept_all(std::vector<Client>& clients) {
    for (;;) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) return;
      // Only a launch by the same user may reach the running instance.
      if (!peer_is_us(conn.get()) || clients.size() >= kMaxClients) continue;
      clients.push_back(Client{std::move(conn), Clock::now() + kServeTime, {}, {}});
    }
  }

  // Moves one client on; false when it is done with (answered, gone, or over its limit).
  bool step(Client& c) {
    if (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EINTR || errno == EAGAIN;
      c.out.erase(0, size_t(n));
      return !c.out.empty();
    }
    char buf[4096];
    const ssize_t n =
        ::recv(c.fd.get(), buf, std::min(sizeof buf, kMaxMessage + 1 - c.in.size()), 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    c.in.append(buf, size_t(n));
    const size_t end = c.in.find('\n');
    if (end == std::string::npos) return c.in.size() <= kMaxMessage;
    c.in.resize(end);
    c.out = "ok\n";
    take(parse_launch(c.in));
    return step(c);
  }

  void take(SecondLaunch launch) {
    std::lock_guard lock(mu_);
    if (deliver_) {
      deliver_(std::move(launch));
    } else if (held_.size() < kMaxHeld) {
      held_.push_back(std::move(launch));
    }
  }

  Fd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::function<void(SecondLaunch)> deliver_;  // guarded by mu_
  std::deque<SecondLaunch> held_;              // guarded by mu_
  std::thread thread_;
};

enum class Probe { Ours, Stranger, Free, Busy };

// Connects to `a`: a listener of our user (`*conn` is then connected), one of another user,
// nobody listening, or a listener whose backlog stayed full until the deadline.
Probe probe(const Address& a, Clock::time_point deadline, Fd* conn) {
  for (;;) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return Probe::Free;
    const int rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    const int err = errno;
    if (rc == 0) {
      if (!peer_is_us(s.get())) return Probe::Stranger;
      *conn = std::move(s);
      return Probe::Ours;
    }
    if (err != EAGAIN) return Probe::Free;
    if (remaining_ms(deadline) == 0) return Probe::Busy;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// A listening socket at `a`, or -1 with the reason in `*err`.
Fd listen_on(const Address& a, int* err) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() >= 0 && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 &&
      ::listen(s.get(), 16) == 0) {
    return s;
  }
  *err = errno;
  return Fd();
}

SingleInstanceOutcome hand_over(Fd conn, const std::vector<std::string>& args,
                                Clock::time_point deadline) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  nlohmann::json args_json = nlohmann::json::array();
  for (const auto& a : args)
    args_json.push_back(util::utf8_lossy(a));
  const nlohmann::json msg = {{"args", args_json},
                              {"cwd", ec ? std::string() : util::utf8_lossy(cwd.string())}};
  std::string reply;
  if (write_all(conn.get(), msg.dump() + "\n", deadline) &&
      read_line(conn.get(), kMaxReply, deadline, &reply) && reply == "ok") {
    return {InstanceRole::HandedOver, nullptr, {}};
  }
  return {InstanceRole::Unreachable, nullptr, "the running instance did not answer this launch"};
}

// The lock file beside the socket file, held while we look for a listener and bind our own.
Fd lock_guard_file(const Address& a, Clock::time_point deadline) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd f(::open(a.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st {};
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::getuid()) {
      // Not a plain file of ours (only possible in our own folder by someone with root's
      // rights): it goes, and we make our own.
      ::unlink(a.lock_path.c_str());
      continue;
    }
    for (;;) {
      if (::flock(f.get(), LOCK_EX | LOCK_NB) == 0) return f;
      if (errno != EWOULDBLOCK && errno != EINTR) return Fd();
      if (remaining_ms(deadline) == 0) return Fd();
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  return Fd();
}

SingleInstanceOutcome acquire_file(const Address& a, const std::vector<std::string>& args) {
  const auto deadline = Clock::now() + kHandOverTime;
  Fd lock = lock_guard_file(a, deadline);
  if (lock.get() < 0) {
    return {InstanceRole::Unreachable, nullptr, "another launch holds the instance lock"};
  }
  Fd conn;
  const Probe p = probe(a, deadline, &conn);
  if (p == Probe::Ours) {
    lock = Fd();
    return hand_over(std::move(conn), args, deadline);
  }
  struct stat st {};
  if (p == Probe::Busy && ::lstat(a.path.c_str(), &st) == 0 && st.st_uid == ::getuid()) {
    return {InstanceRole::Unreachable, nullptr, "the running instance does not accept launches"};
  }
  // Nobody of ours listens: whatever is at the path (a socket left by a crashed instance, or one
  // another user placed) is replaced by ours while we hold the lock.
  ::unlink(a.path.c_str());
  int err = 0;
  Fd listener = listen_on(a, &err);
  if (listener.get() < 0) return {InstanceRole::Primary, nullptr, {}};
  return {InstanceRole::Primary, std::make_unique<Primary>(std::move(listener)), {}};
}

SingleInstanceOutcome acquire_abstract(const std::vector<Address>& names,
                                       const std::vector<std::string>& args) {
  const auto deadline = Clock::now() + kHandOverTime;
  for (const auto& a : names) {
    // Two launches at the same moment: one binds, the other finds it listening a little later.
    // A name that stays bound without a listener is treated as taken by somebody else.
    for (int round = 0; round < 5; ++round) {
      Fd conn;
      const Probe p = probe(a, deadline, &conn);
      if (p == Probe::Ours) return hand_over(std::move(conn), args, deadline);
      // A backlog that stays full is not how our instance behaves (it accepts at once).
      if (p == Probe::Stranger || p == Probe::Busy) break;
      int err = 0;
      Fd listener = listen_on(a, &err);
      if (listener.get() >= 0) {
        return {InstanceRole::Primary, std::make_unique<Primary>(std::move(listener)), {}};
      }
      if (err != EADDRINUSE) return {InstanceRole::Primary, nullptr, {}};
      std::this_thread::sleep_for(milliseconds(50 * (round + 1)));
    }
  }
  return {InstanceRole::Primary, nullptr, {}};
}

}  // namespace

SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::string>& args) {
  const auto addresses = guard_addresses(identifier);
  if (!addresses.front().path.empty()) return acquire_file(addresses.front(), args);
  return acquire_abstract(addresses, args);
}

std::vector<std::string> single_instance_addresses(const std::string& identifier) {
  std::vector<std::string> out;
  for (const auto& a : guard_addresses(identifier)) {
    if (!a.path.empty()) {
      out.push_back(a.path);
    } else {
      const size_t n = a.len - offsetof(sockaddr_un, sun_path) - 1;
      std::string name = "@";
      out.push_back(name.append(a.addr.sun_path + 1, n));
    }
  }
  return out;
}

}  // namespace vz::platform
