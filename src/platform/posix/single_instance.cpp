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
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/posix/fd.h"
#include "util/text.h"

namespace vz::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxMessage = kMaxLaunchMessage;  // one launch: its arguments and working folder
constexpr size_t kMaxToken = 4096;                 // a desktop activation token
constexpr size_t kMaxReply = 64;
constexpr size_t kMaxClients = 32;               // served at once; more are turned away
constexpr size_t kMaxHeld = 4;                   // launches kept until the window host takes them
constexpr auto kServeTime = milliseconds(3000);  // a client's whole stay, from its accept
constexpr auto kHandOverTime = milliseconds(5000);  // one hand-over, from its connect
// How long a launch waits for the instance that holds the lock to take it, or to end: an ending
// instance stops its backend first, which may take several seconds.
constexpr auto kWaitTime = milliseconds(20000);
constexpr auto kRetryPause = milliseconds(50);
constexpr int kAbstractNames = 8;
constexpr const char* kNoGuardPlace =
    "no place of this user can hold the single-instance guard (neither the data folders nor "
    "XDG_RUNTIME_DIR nor a private folder in the temporary folder)";

// One place the guard may listen: a socket file or an abstract name.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
  std::string path;  // empty for an abstract name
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

// Where one folder's guard lives: a private folder (its descriptor and path) that holds the lock
// file and the socket, both named by `stem`.
struct Place {
  Fd dir;
  std::filesystem::path path;
  std::string stem;
};

// The folder's identity: the same folder under every spelling. A folder that is not there (and
// could not be made) is named by its path with every link of the part that exists resolved.
std::string folder_identity(const std::filesystem::path& folder, const struct stat* st) {
  if (st)
    return std::to_string(std::uint64_t(st->st_dev)) + "." +
           std::to_string(std::uint64_t(st->st_ino));
  std::error_code ec;
  auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: only a name, never trusted
  const std::string text = full.lexically_normal().native();
  for (const unsigned char c : text) {
    h = (h ^ c) * 1099511628211ull;
  }
  return "p" + std::to_string(h);
}

// A folder we may keep the guard in: a real folder (not a link), ours, closed to everyone else.
bool private_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The guard of a folder of ours is kept in a private folder inside it, so that every launch that
// reaches the folder finds it whatever its environment.
std::optional<Place> folder_guard_place(const std::string& identifier,
                                        const std::filesystem::path& folder, int folder_fd) {
  struct stat st {};
  const std::string name = identifier + ".guard";
  if (::fstat(folder_fd, &st) != 0 || st.st_uid != ::geteuid() ||
      (::mkdirat(folder_fd, name.c_str(), 0700) != 0 && errno != EEXIST)) {
    return std::nullopt;
  }
  Fd dir(::openat(folder_fd, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir || !private_fd(dir.get())) return std::nullopt;
  return Place{std::move(dir), folder / name, "instance"};
}

// A folder that cannot hold its guard (not ours, read-only, missing and impossible to make) has it
// in this user's runtime folder, named by the folder's identity.
std::optional<Place> runtime_guard_place(const std::string& identifier,
                                         const std::string& identity) {
  auto runtime = user_runtime_dir();
  if (!runtime) return std::nullopt;
  Fd dir(::open(runtime->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!dir || !private_fd(dir.get())) return std::nullopt;
  return Place{std::move(dir), *runtime, identifier + "." + identity};
}

// The lock file in the guard's folder, never through a link and only when it is a regular file
// of ours.
Fd open_lock(const Place& place) {
  const std::string name = place.stem + ".lock";
  Fd fd(::openat(place.dir.get(), name.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fd();
  }
  return fd;
}

// The socket file beside the lock when its path fits a socket address; then abstract names of
// this user and this folder's identity.
std::vector<Address> guard_addresses(const std::string& identifier, const Place& place,
                                     const std::string& identity) {
  std::vector<Address> out;
  if (std::string path = (place.path / (place.stem + ".socket")).native();
      path.size() < sizeof(sockaddr_un::sun_path)) {
    Address a;
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
    a.len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    a.path = std::move(path);
    out.push_back(std::move(a));
  }
  std::string base = identifier;
  base.append(".instance.").append(std::to_string(::getuid())).append(".").append(identity);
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

enum class Io { Done, Closed, TimedOut };

Io write_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return Io::TimedOut;
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Io::Closed;
    off += size_t(n);
  }
  return Io::Done;
}

Io read_line(int fd, size_t limit, Clock::time_point deadline, std::string* out) {
  char buf[256];
  while (out->find('\n') == std::string::npos) {
    if (out->size() > limit) return Io::Closed;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return Io::TimedOut;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit + 1 - out->size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Io::Closed;
    out->append(buf, size_t(n));
  }
  out->resize(out->find('\n'));
  return Io::Done;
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
  if (auto t = msg.find("token"); t != msg.end() && t->is_string()) {
    launch.activation_token = t->get<std::string>();
  }
  return launch;
}

size_t dumped_size(const std::string& text) {
  return nlohmann::json(text).dump().size();
}

// This launch as the instance takes it: at most kMaxMessage bytes, the arguments kept in order
// while they fit, the first that does not fit cut where a character begins, the rest left out.
std::string launch_message(const std::vector<std::string>& args) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  nlohmann::json msg = {{"args", nlohmann::json::array()},
                        {"cwd", ec ? std::string() : util::utf8_lossy(cwd.native())}};
  // The desktop's token of this launch, for the running window to be raised with. A token is a
  // short text; a longer one is nobody's and is left out.
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
  if (token && *token && std::strlen(token) <= kMaxToken) msg["token"] = util::utf8_lossy(token);
  size_t used = msg.dump().size();
  if (used > kMaxMessage) {
    msg["cwd"] = "";
    used = msg.dump().size();
  }
  auto& list = msg["args"];
  for (const auto& raw : args) {
    std::string arg = util::utf8_lossy(raw);
    const size_t comma = list.empty() ? 0 : 1;
    size_t size = dumped_size(arg) + comma;
    if (used + size <= kMaxMessage) {
      list.push_back(std::move(arg));
      used += size;
      continue;
    }
    // Cut by the share of the room it takes written out, as escapes may make each byte several.
    const size_t room = kMaxMessage - used;
    while (!arg.empty() && size > room) {
      size_t keep = std::min(arg.size() - 1, arg.size() * room / size);
      while (keep > 0 && (std::uint8_t(arg[keep]) & 0xC0) == 0x80)
        --keep;
      arg.resize(keep);
      size = dumped_size(arg) + comma;
    }
    if (!arg.empty()) list.push_back(std::move(arg));
    break;
  }
  return msg.dump();
}

// A place where later launches reach the instance: a listening socket, and the socket file it
// made (empty for an abstract name).
struct Listener {
  Fd fd;
  std::string path;
};

class Primary final : public SingleInstance {
 public:
  // `locks` are the locked folders; `listeners` may be fewer (none when no place could be bound),
  // and the instance is then still the one instance, only unreachable through those folders.
  Primary(std::vector<Fd> locks, std::vector<Listener> listeners)
      : locks_(std::move(locks)), listeners_(std::move(listeners)) {
    if (!listeners_.empty()) thread_ = std::thread([this] { serve(); });
  }
  ~Primary() override { stop_taking(); }

  void deliver_to(std::function<void(SecondLaunch)> deliver) override {
    std::lock_guard lock(mu_);
    deliver_ = std::move(deliver);
    while (deliver_ && !held_.empty()) {
      deliver_(std::move(held_.front()));
      held_.pop_front();
    }
  }

  void stop_taking() override {
    {
      std::lock_guard lock(mu_);
      taking_ = false;
    }
    stop_ = true;
    for (const auto& l : listeners_)
      ::shutdown(l.fd.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Clients still connected are dropped unanswered and go back to waiting for the lock. While
    // it is held nobody else may bind here, so the socket files can go now.
    for (const auto& l : listeners_) {
      if (!l.path.empty()) ::unlink(l.path.c_str());
    }
    listeners_.clear();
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
    const size_t n_listeners = listeners_.size();
    while (!stop_) {
      fds.clear();
      for (const auto& l : listeners_)
        fds.push_back(pollfd{l.fd.get(), POLLIN, 0});
      int timeout = 500;
      for (const auto& c : clients) {
        fds.push_back(pollfd{c.fd.get(), short(c.out.empty() ? POLLIN : POLLOUT), 0});
        timeout = std::min(timeout, remaining_ms(c.deadline));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (stop_) break;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (fds[n_listeners + i].revents != 0 && !step(clients[i])) clients[i].fd = Fd();
      }
      const auto now = Clock::now();
      std::erase_if(clients,
                    [now](const Client& c) { return c.fd.get() < 0 || c.deadline <= now; });
      for (size_t i = 0; i < n_listeners; ++i) {
        if (fds[i].revents & POLLIN) accept_all(listeners_[i].fd.get(), clients);
      }
    }
  }

  void accept_all(int listener, std::vector<Client>& clients) {
    for (;;) {
      Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) return;
      // Only a launch by the same user may reach the running instance. One over the limit is
      // closed unanswered and tries again.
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
    // Once the instance is ending a launch is left unanswered: it waits and becomes the next one.
    if (!take(parse_launch(c.in))) return false;
    c.out = "ok\n";
    return step(c);
  }

  bool take(SecondLaunch launch) {
    std::lock_guard lock(mu_);
    if (!taking_) return false;
    if (deliver_) {
      deliver_(std::move(launch));
    } else if (held_.size() < kMaxHeld) {
      held_.push_back(std::move(launch));
    }
    return true;
  }

  std::vector<Fd> locks_;  // the flocks on the folders, released only when the process ends
  std::vector<Listener> listeners_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool taking_ = true;                         // guarded by mu_
  std::function<void(SecondLaunch)> deliver_;  // guarded by mu_
  std::deque<SecondLaunch> held_;              // guarded by mu_
  std::thread thread_;
};

enum class Probe { Ours, Stranger, Free, Busy };

// One connect to `a`: a listener of our user (`*conn` is then connected), one of another user,
// nobody listening there, or a listener whose backlog is full.
Probe probe(const Address& a, Fd* conn) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return Probe::Free;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    return errno == EAGAIN ? Probe::Busy : Probe::Free;
  }
  if (!peer_is_us(s.get())) return Probe::Stranger;
  *conn = std::move(s);
  return Probe::Ours;
}

Fd listen_on(const Address& a) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() >= 0 && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0 &&
      ::listen(s.get(), 16) == 0) {
    return s;
  }
  return Fd();
}

enum class HandOver { Taken, Refused, Silent };

HandOver hand_over(Fd conn, const std::string& message) {
  const auto deadline = Clock::now() + kHandOverTime;
  std::string reply;
  Io io = write_all(conn.get(), message + "\n", deadline);
  if (io == Io::Done) io = read_line(conn.get(), kMaxReply, deadline, &reply);
  if (io == Io::TimedOut) return HandOver::Silent;
  return io == Io::Done && reply == "ok" ? HandOver::Taken : HandOver::Refused;
}

// One folder that the instance holds: its lock, and the places where the holder of its lock
// listens.
struct Key {
  std::string identity;
  std::filesystem::path lock_path;
  Fd lock;
  std::vector<Address> addresses;
};

// The folder's key, the folder made (0700) when missing. `identity` alone is set when no place
// can hold its guard.
Key folder_key(const std::string& identifier, const std::filesystem::path& folder) {
  (void)make_private_dirs(folder);
  // The folder is followed through a symbolic link, as the backend follows it.
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  const bool there = dir && ::fstat(dir.get(), &st) == 0;
  Key key;
  key.identity = folder_identity(folder, there ? &st : nullptr);
  std::optional<Place> place =
      there ? folder_guard_place(identifier, folder, dir.get()) : std::optional<Place>();
  if (place) key.lock = open_lock(*place);
  // Something else than a lock file of ours at the lock's name counts as absent: the runtime
  // folder serves instead, where every launch that finds the same thing looks too.
  if (!key.lock && (place = runtime_guard_place(identifier, key.identity))) {
    key.lock = open_lock(*place);
  }
  if (place) {
    key.lock_path = place->path / (place->stem + ".lock");
    if (key.lock) key.addresses = guard_addresses(identifier, *place, key.identity);
  }
  return key;
}

// With every folder locked: in each, the first place we can listen on. A socket file there was
// left by an instance that ended without removing it, or bound by somebody else; either way
// nobody of ours serves it while we hold the lock. Anything else at that name is not ours to
// remove.
SingleInstanceOutcome become_primary(std::vector<Key> keys) {
  std::vector<Fd> locks;
  std::vector<Listener> listeners;
  for (auto& key : keys) {
    for (const auto& a : key.addresses) {
      if (!a.path.empty()) {
        struct stat st {};
        if (::lstat(a.path.c_str(), &st) == 0 &&
            (!S_ISSOCK(st.st_mode) || ::unlink(a.path.c_str()) != 0)) {
          continue;
        }
      }
      if (Fd listener = listen_on(a)) {
        listeners.push_back(Listener{std::move(listener), a.path});
        break;
      }
    }
    locks.push_back(std::move(key.lock));
  }
  return {
      InstanceRole::Primary, std::make_unique<Primary>(std::move(locks), std::move(listeners)), {}};
}

}  // namespace

SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::vector<std::filesystem::path>& folders,
                                              const std::vector<std::string>& args) {
  // Each folder once, by its identity: two spellings of one folder, or one folder given for both
  // roles, are one key (a second lock on it would only ever meet our own).
  std::vector<Key> keys;
  for (const auto& folder : folders) {
    Key key = folder_key(identifier, folder);
    const bool seen = std::any_of(keys.begin(), keys.end(),
                                  [&](const Key& k) { return k.identity == key.identity; });
    if (!seen && key.lock) keys.push_back(std::move(key));
  }
  if (keys.empty()) return {InstanceRole::Primary, nullptr, kNoGuardPlace};
  const std::string message = launch_message(args);
  const auto deadline = Clock::now() + kWaitTime;
  bool busy = false;
  for (;;) {
    // The folders are locked in their order and none is waited for while another is held, so two
    // launches that share some of them never hold each other up: the one that finds a folder
    // taken lets go of what it has and goes to that folder's holder.
    const Key* taken = nullptr;
    size_t held = 0;
    for (auto it = keys.begin(); it != keys.end();) {
      if (::flock(it->lock.get(), LOCK_EX | LOCK_NB) == 0) {
        ++held;
        ++it;
      } else if (errno == EWOULDBLOCK || errno == EINTR) {
        taken = &*it;
        break;
      } else {
        it = keys.erase(it);  // a lock that cannot be taken at all guards nothing
      }
    }
    if (!taken) {
      if (keys.empty()) return {InstanceRole::Primary, nullptr, kNoGuardPlace};
      return become_primary(std::move(keys));
    }
    for (size_t i = 0; i < held; ++i)
      ::flock(keys[i].lock.get(), LOCK_UN);
    // The folder is held: an instance runs, is starting, or is ending. Only a listener of ours is
    // ever given the launch; one that drops it unanswered is ending, and we wait for its lock.
    for (const auto& a : taken->addresses) {
      Fd conn;
      const Probe p = probe(a, &conn);
      busy = busy || p == Probe::Busy;
      if (p != Probe::Ours) continue;
      const HandOver h = hand_over(std::move(conn), message);
      if (h == HandOver::Taken) return {InstanceRole::HandedOver, nullptr, {}};
      if (h == HandOver::Silent) {
        return {InstanceRole::Unreachable, nullptr,
                "the running instance did not answer this launch"};
      }
      break;
    }
    if (remaining_ms(deadline) == 0) {
      return {InstanceRole::Unreachable, nullptr,
              busy ? "the running instance does not accept launches"
                   : "the running instance could not be reached"};
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

SingleInstanceOutcome acquire_single_instance(const std::string& identifier,
                                              const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& args) {
  return acquire_single_instance(identifier, std::vector<std::filesystem::path>{data_dir}, args);
}

std::vector<std::string> single_instance_addresses(const std::string& identifier,
                                                   const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  for (const auto& a : folder_key(identifier, data_dir).addresses) {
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

std::filesystem::path single_instance_lock_file(const std::string& identifier,
                                                const std::filesystem::path& data_dir) {
  const Key key = folder_key(identifier, data_dir);
  return key.lock ? key.lock_path : std::filesystem::path();
}

}  // namespace vz::platform
