// The single-instance guard with real sockets and locks: the hand-over, launches that come before
// the window host, one instance per data folder whatever the runtime folder, a launch that shares
// either of an instance's folders, an instance that is stopped or ending, stale, foreign and
// planted things at its paths, peers of another user, clients that stall, and launches longer than
// the guard takes.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The socket file beside `server.lock`, or (a data folder whose path is too long for a socket
// address) abstract names.
enum class Where { DataFolder, Abstract };

std::string where_name(const testing::TestParamInfo<Where>& p) {
  return p.param == Where::DataFolder ? "DataFolder" : "Abstract";
}

sockaddr_un to_addr(const std::string& address, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (address[0] == '@') {
    std::memcpy(a.sun_path + 1, address.data() + 1, address.size() - 1);
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    std::memcpy(a.sun_path, address.c_str(), address.size() + 1);
    *len = socklen_t(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  return a;
}

// Launches as the running instance receives them, in order.
class Inbox {
 public:
  std::function<void(SecondLaunch)> sink() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(l));
      cv_.notify_all();
    };
  }
  std::vector<SecondLaunch> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondLaunch> got_;
};

// What another process of ours holding the data folder's lock looks like from outside.
struct HeldLock {
  explicit HeldLock(const fs::path& file) : fd(::open(file.c_str(), O_RDWR)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << file;
  }
  ~HeldLock() { ::close(fd); }
  int fd;
};

// A data folder of this test alone (and an identifier of this test process alone, so that
// parallel test processes never meet each other's guard), with a private runtime folder set.
class GuardTest : public testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    data_ = tmp_.path() / (GetParam() == Where::DataFolder ? "data" : std::string(120, 'd'));
    fs::create_directory(data_);
    id_ = "vz-test-instance-" + std::to_string(::getpid());
  }
  SingleInstanceOutcome launch(std::vector<std::string> args = {"vovezaraza"}) {
    return acquire_single_instance(id_, data_, args);
  }
  std::string address() { return single_instance_addresses(id_, data_).front(); }
  // Another folder of this test, of the same kind of path as `data_`.
  fs::path folder(const std::string& name) {
    fs::path p =
        tmp_.path() / (GetParam() == Where::DataFolder ? name : name + std::string(120, 'd'));
    fs::create_directories(p);
    return p;
  }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  fs::path runtime_;
  fs::path data_;
  std::string id_;
};

TEST_P(GuardTest, LaterLaunchesHandOverAndArriveOnceTheHostTakesThem) {
  const std::string addr = address();
  EXPECT_EQ(addr[0] == '@', GetParam() == Where::Abstract) << addr;
  auto first = launch();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);

  // Before the window host exists: the launch is confirmed and held, not lost.
  auto early = launch({"vovezaraza", "--early", "\xff"});
  EXPECT_EQ(early.role, InstanceRole::HandedOver);
  EXPECT_FALSE(early.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"vovezaraza", "--early", "\xEF\xBF\xBD"}));
  EXPECT_EQ(got[0].cwd, fs::current_path().string());

  // Once it exists, each launch arrives as it comes, exactly once.
  EXPECT_EQ(launch({"vovezaraza", "--late"}).role, InstanceRole::HandedOver);
  got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"vovezaraza", "--late"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.count(), 2u);
}

// A listener of another user (uid 65534), bound before us at the address we use: a child that
// binds as root and drops its rights before it listens, so its peer credentials are the other
// user's. It answers "ok" to anyone and reports on `report` every byte it was sent.
pid_t foreign_listener(const std::string& address, int report) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    const bool ok = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return ok ? pid : -1;
  }
  socklen_t len = 0;
  const sockaddr_un a = to_addr(address, &len);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), len) != 0) ::_exit(2);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0 || ::listen(s, 8) != 0) {
    ::_exit(3);
  }
  (void)!::write(ready[1], "L", 1);
  for (;;) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 1000) == 1) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      (void)!::write(report, buf, size_t(n));
      if (std::memchr(buf, '\n', size_t(n))) break;
    }
    (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::close(c);
  }
}

TEST_P(GuardTest, AnotherUsersListenerGetsNothingAndDoesNotStopTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener of another user";
  // In the runtime folder only someone with root's rights can put it there; it is replaced all
  // the same. An abstract name anyone can take first; ours is then the next one.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t stranger = foreign_listener(address(), report[1]);
  ::close(report[1]);
  ASSERT_GT(stranger, 0);

  auto first = launch({"vovezaraza", "secret-argument"});
  EXPECT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  // And the guard still works for our own later launches.
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  EXPECT_EQ(launch({"vovezaraza", "again"}).role, InstanceRole::HandedOver);
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
    received.append(buf, size_t(n));
  ::close(report[0]);
  EXPECT_EQ(received, "");
}

TEST_P(GuardTest, StalledClientsDoNotHoldUpAHandOver) {
  auto first = launch();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());

  // Clients of our own user that connect and send one byte every 2 s, never a newline. Served one
  // after another, they would hold a launch far beyond its own deadline.
  std::atomic<bool> stop{false};
  std::vector<std::thread> stallers;
  std::atomic<int> connected{0};
  for (int i = 0; i < 4; ++i) {
    stallers.emplace_back([&] {
      socklen_t len = 0;
      const sockaddr_un a = to_addr(address(), &len);
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0) {
        ++connected;
        for (int tick = 0; !stop; ++tick) {
          if (tick % 20 == 0 && ::send(s, "{", 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(100ms);
        }
      }
      ::close(s);
    });
  }
  while (connected < 4)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);

  const auto outcome = launch({"vovezaraza", "real"});
  stop = true;
  for (auto& t : stallers)
    t.join();
  EXPECT_EQ(outcome.role, InstanceRole::HandedOver) << outcome.error;
  const auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "real");
}

// A listener of our own user at `address` that accepts nothing until `serve` is called, then
// answers "ok" to every launch; with `fill`, connections of its own fill its backlog meanwhile.
class StoppedInstance {
 public:
  StoppedInstance(const std::string& address, bool fill) {
    socklen_t len = 0;
    addr_ = to_addr(address, &len);
    len_ = len;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr_), len_), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    while (fill) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&addr_), len_) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(c);
        break;
      }
      fillers_.push_back(c);
    }
  }
  ~StoppedInstance() {
    done_ = true;
    if (server_.joinable()) server_.join();
    for (int c : fillers_)
      ::close(c);
    ::close(fd_);
  }
  void serve() {
    server_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        char buf[4096];
        for (pollfd q{c, POLLIN, 0}; ::poll(&q, 1, 1000) == 1;) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0 || std::memchr(buf, '\n', size_t(n))) break;
        }
        (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }

 private:
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int fd_ = -1;
  std::vector<int> fillers_;
  std::atomic<bool> done_{false};
  std::thread server_;
};

TEST_P(GuardTest, AnInstanceOfOursThatDoesNotAnswerIsNeverReplaced) {
  // Another process of ours holds the data folder and listens at the address but never answers:
  // this launch must not become a second instance beside it.
  HeldLock held(single_instance_lock_file(id_, data_));
  StoppedInstance silent(address(), false);
  const auto outcome = launch();
  EXPECT_EQ(outcome.role, InstanceRole::Unreachable);
  EXPECT_FALSE(outcome.guard);
  EXPECT_EQ(outcome.error, "the running instance did not answer this launch");
}

TEST_P(GuardTest, AStoppedInstanceWithAFullBacklogIsWaitedForAndNeverReplaced) {
  // As a stopped instance: the lock held, the backlog full, nothing accepted for longer than one
  // hand-over may take. The launch waits instead of taking a place of its own.
  HeldLock held(single_instance_lock_file(id_, data_));
  StoppedInstance stopped(address(), true);
  auto later = std::async(std::launch::async, [this] { return launch(); });
  EXPECT_EQ(later.wait_for(6s), std::future_status::timeout);
  stopped.serve();
  const auto outcome = later.get();
  EXPECT_EQ(outcome.role, InstanceRole::HandedOver) << outcome.error;
  EXPECT_FALSE(outcome.guard);
}

TEST_P(GuardTest, AnEndingInstanceTakesNoLaunchAndTheNextLaunchFollowsIt) {
  auto first = launch();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  first.guard->stop_taking();

  auto next = std::async(std::launch::async, [this] { return launch({"vovezaraza", "next"}); });
  EXPECT_EQ(next.wait_for(1500ms), std::future_status::timeout);
  EXPECT_EQ(inbox.count(), 0u);
  first.guard.reset();  // the process ends, and its lock with it
  auto outcome = next.get();
  ASSERT_EQ(outcome.role, InstanceRole::Primary) << outcome.error;
  ASSERT_TRUE(outcome.guard);
  Inbox next_inbox;
  outcome.guard->deliver_to(next_inbox.sink());
  EXPECT_EQ(launch().role, InstanceRole::HandedOver);
  EXPECT_EQ(next_inbox.wait_for(1).size(), 1u);
  EXPECT_EQ(inbox.count(), 0u);
}

TEST_P(GuardTest, OneInstancePerDataFolderWhateverTheRuntimeFolderOrTheFoldersSpelling) {
  auto first = launch();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  const fs::path other = tmp_.path() / "other-runtime";
  fs::create_directory(other);
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(data_, tmp_.path() / "link");
  const struct {
    const char* what;
    std::optional<std::string> runtime;
    fs::path data;
  } cases[] = {
      {"another runtime folder", other.string(), data_},
      {"no runtime folder", std::nullopt, data_},
      {"an empty runtime folder name", "", data_},
      {"the folder through a symbolic link", runtime_.string(), tmp_.path() / "link"},
      {"the folder spelt with a trailing dot", runtime_.string(), data_ / "."},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
    const auto outcome = acquire_single_instance(id_, c.data, {"vovezaraza", c.what});
    EXPECT_EQ(outcome.role, InstanceRole::HandedOver) << outcome.error;
    const auto got = inbox.wait_for(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().args.back(), c.what);
  }
}

TEST_P(GuardTest, ALaunchThatSharesEitherFolderIsASecondLaunchAndOneThatSharesNeitherIsNot) {
  // The instance's application data folder and backend data folder.
  const fs::path app = folder("app"), backend = data_;
  auto first = acquire_single_instance(id_, {app, backend}, {"vovezaraza"});
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  const struct {
    const char* what;
    std::vector<fs::path> folders;
  } cases[] = {
      {"the application data folder, another backend data folder", {app, folder("backend-2")}},
      {"another application data folder, the backend data folder", {folder("app-2"), backend}},
      {"the backend data folder as its application data folder", {backend, folder("backend-3")}},
      {"the application data folder spelt otherwise", {app / ".", folder("backend-4")}},
      {"only the backend data folder", {backend}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = acquire_single_instance(id_, c.folders, {"vovezaraza", c.what});
    EXPECT_EQ(outcome.role, InstanceRole::HandedOver) << outcome.error;
    EXPECT_FALSE(outcome.guard);
    const auto got = inbox.wait_for(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back().args.back(), c.what);
  }

  // Neither folder: an instance of its own, and the one that launches sharing its folders reach.
  const fs::path app2 = folder("app-5"), backend2 = folder("backend-5");
  auto apart = acquire_single_instance(id_, {app2, backend2}, {"vovezaraza"});
  ASSERT_EQ(apart.role, InstanceRole::Primary);
  ASSERT_TRUE(apart.guard);
  Inbox apart_inbox;
  apart.guard->deliver_to(apart_inbox.sink());
  EXPECT_EQ(acquire_single_instance(id_, {folder("app-6"), backend2}, {"vovezaraza", "apart"}).role,
            InstanceRole::HandedOver);
  ASSERT_EQ(apart_inbox.wait_for(1).size(), 1u);
  EXPECT_EQ(apart_inbox.wait_for(1).back().args.back(), "apart");
  // A launch that shares a folder with each instance hands over to the first one it finds taken.
  EXPECT_EQ(acquire_single_instance(id_, {app2, backend}, {"vovezaraza", "both"}).role,
            InstanceRole::HandedOver);
  EXPECT_EQ(apart_inbox.wait_for(2).back().args.back(), "both");
  EXPECT_EQ(inbox.count(), n);
}

TEST_P(GuardTest, OneFolderGivenForBothRolesIsOneKey) {
  auto first = acquire_single_instance(id_, {data_, data_ / "."}, {"vovezaraza"});
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  EXPECT_EQ(launch({"vovezaraza", "again"}).role, InstanceRole::HandedOver);
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST_P(GuardTest, ArgumentsLongerThanTheGuardTakesAreCutAndHandedOver) {
  auto first = launch();
  ASSERT_EQ(first.role, InstanceRole::Primary);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  // Plain letters, characters of several bytes (never cut inside one), and control characters
  // that the message writes six times as long.
  const struct {
    const char* what;
    std::string unit;
    size_t count;
  } cases[] = {
      {"letters", "x", 300 * 1024},
      {"two-byte characters", "\xC3\xA9", 150 * 1024},
      {"four-byte characters", "\xF0\x9F\x98\x80", 80 * 1024},
      {"control characters", "\x01", 100 * 1024},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string big;
    for (size_t i = 0; i < c.count; ++i)
      big += c.unit;
    EXPECT_EQ(launch({"vovezaraza", "--first", big, "--after"}).role, InstanceRole::HandedOver);
    const auto got = inbox.wait_for(++n);
    ASSERT_EQ(got.size(), n);
    const auto& args = got.back().args;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "--first");
    EXPECT_LT(args[2].size(), big.size());
    EXPECT_GT(args[2].size(), size_t(40 * 1024));
    EXPECT_EQ(args[2].size() % c.unit.size(), 0u);
    EXPECT_EQ(big.compare(0, args[2].size(), args[2]), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, GuardTest, testing::Values(Where::DataFolder, Where::Abstract),
                         where_name);

TEST(SingleInstanceFile, AStaleSocketFileDoesNotBlockTheStart) {
  test::TempDir tmp;
  const std::string id = "vz-test-stale-" + std::to_string(::getpid());
  const std::string path = single_instance_addresses(id, tmp.path()).front();
  ASSERT_EQ(path, (tmp.path() / (id + ".guard") / "instance.socket").string());
  {
    // What a crashed instance leaves: the socket file, nobody listening, nobody holding the lock.
    socklen_t len = 0;
    const sockaddr_un a = to_addr(path, &len);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), len), 0);
    ::close(s);
    ASSERT_TRUE(fs::is_socket(path));
  }
  auto first = acquire_single_instance(id, tmp.path(), {"vovezaraza"});
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  EXPECT_EQ(acquire_single_instance(id, tmp.path(), {"vovezaraza"}).role, InstanceRole::HandedOver);
}

TEST(SingleInstanceFile, WhatIsPlantedAtTheSocketStaysAndTheGuardListensElsewhere) {
  const std::string id = "vz-test-planted-" + std::to_string(::getpid());
  const struct {
    const char* what;
    void (*plant)(const fs::path&);
  } cases[] = {
      {"a folder with something in it",
       [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a regular file",
       [](const fs::path& p) {
         std::FILE* f = std::fopen(p.c_str(), "w");
         ASSERT_TRUE(f);
         std::fclose(f);
       }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a dangling symbolic link",
       [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path at = single_instance_addresses(id, tmp.path()).front();
    c.plant(at);
    auto first = acquire_single_instance(id, tmp.path(), {"vovezaraza"});
    ASSERT_EQ(first.role, InstanceRole::Primary);
    ASSERT_TRUE(first.guard);
    Inbox inbox;
    first.guard->deliver_to(inbox.sink());
    EXPECT_EQ(acquire_single_instance(id, tmp.path(), {"vovezaraza"}).role,
              InstanceRole::HandedOver);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
    EXPECT_TRUE(fs::symlink_status(at).type() != fs::file_type::socket &&
                fs::symlink_status(at).type() != fs::file_type::not_found);
  }
}

// Runs `argv` as another user (uid 65534, no groups); its exit status.
int as_other_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Whether another user (uid 65534, no groups) can connect to the socket file at `path`.
bool other_user_connects(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    socklen_t len = 0;
    const sockaddr_un a = to_addr(path, &len);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become the other user";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::perms mode_of(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

// A data folder of ours that others may list: another user takes a lock on everything of ours it
// can open. The launch is not held up by it, and nothing of the guard can be opened by that user.
TEST(SingleInstanceOtherUser, ALockAnotherUserHoldsNeverStopsOrDelaysTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path data = tmp.path() / "com.vovezaraza.app";
  fs::create_directory(data);
  fs::permissions(data, fs::perms(0755));
  test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  const std::string id = "vz-test-other-" + std::to_string(::getpid());
  // The user's lock: as soon as it holds it, it leaves a mark and keeps it for 60 s.
  const fs::path marks = tmp.path() / "marks";
  fs::create_directory(marks);
  fs::permissions(marks, fs::perms(0777));
  const fs::path mark = marks / "held";
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock",
             "-x", data.c_str(), "sh", "-c", ("echo > " + mark.string() + "; sleep 60").c_str(),
             nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(mark); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark));

  const auto started = std::chrono::steady_clock::now();
  auto first = acquire_single_instance(id, data, {"vovezaraza"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(first.role, InstanceRole::Primary) << first.error;
  ASSERT_TRUE(first.guard);
  Inbox inbox;
  first.guard->deliver_to(inbox.sink());
  EXPECT_EQ(acquire_single_instance(id, data, {"vovezaraza"}).role, InstanceRole::HandedOver);
  EXPECT_EQ(inbox.wait_for(1).size(), 1u);

  const fs::path lock = single_instance_lock_file(id, data);
  ASSERT_FALSE(lock.empty());
  EXPECT_EQ(mode_of(lock.parent_path()), fs::perms(0700));
  EXPECT_NE(as_other_user({"flock", "-n", "-x", lock.string(), "true"}), 0);
  const std::string socket = single_instance_addresses(id, data).front();
  EXPECT_EQ(fs::path(socket).parent_path(), lock.parent_path());
  EXPECT_FALSE(other_user_connects(socket));
  // The same connect reaches a socket open to all beside the data folder.
  const std::string open_socket = (tmp.path() / "open.socket").string();
  socklen_t len = 0;
  const sockaddr_un a = to_addr(open_socket, &len);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  fs::permissions(open_socket, fs::perms(0777));
  EXPECT_TRUE(other_user_connects(open_socket));
  ::close(s);
}

// Folders that cannot hold the guard (the home read-only or missing, the data folder below a file
// or another user's): the guard goes to this user's runtime folder, and a second launch still
// hands over. A runtime folder or a private folder name in the temporary folder that is not ours
// is passed over, and nothing is put into it.
TEST(SingleInstanceOtherUser, AFolderThatCannotHoldTheGuardHandsOverThroughAPlaceOfOurOwn) {
  test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const std::string id = "vz-test-fallback-" + std::to_string(::getpid());
  std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  const fs::path shared = tmp.path() / "shared-tmp";  // a TMPDIR of this test
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const bool root = ::geteuid() == 0;
  const fs::path theirs = shared / ("vovezaraza-" + std::to_string(::geteuid()));
  const fs::path open_runtime = tmp.path() / "open-runtime";
  fs::create_directory(open_runtime);
  fs::permissions(open_runtime, fs::perms(0755));
  const fs::path foreign_data = tmp.path() / "foreign-data";
  fs::create_directory(foreign_data);
  if (root) {
    // Another user was first at the name this user's private folder would have.
    ASSERT_EQ(as_other_user({"mkdir", "-m", "0777", theirs.string()}), 0);
    ASSERT_EQ(::chown(foreign_data.c_str(), 65534, 65534), 0);
  }
  const struct {
    const char* what;
    std::optional<std::string> runtime;
    fs::path data;
  } cases[] = {
      {"no folder can be made, no runtime folder", std::nullopt, tmp.path() / "file" / "data"},
      {"no folder can be made, a runtime folder open to others", open_runtime.string(),
       tmp.path() / "file" / "data"},
      {"a data folder of another user", std::nullopt, foreign_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!root && c.data == foreign_data) continue;
    test::ScopedEnv env("TMPDIR", shared.string());
    env.set("XDG_RUNTIME_DIR", c.runtime.value_or(""));
    auto first = acquire_single_instance(id, c.data, {"vovezaraza"});
    ASSERT_EQ(first.role, InstanceRole::Primary);
    ASSERT_TRUE(first.guard) << first.error;
    Inbox inbox;
    first.guard->deliver_to(inbox.sink());
    EXPECT_EQ(acquire_single_instance(id, c.data, {"vovezaraza", c.what}).role,
              InstanceRole::HandedOver);
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
    const fs::path lock = single_instance_lock_file(id, c.data);
    EXPECT_EQ(lock.parent_path().parent_path(), shared) << lock;
    EXPECT_EQ(mode_of(lock.parent_path()), fs::perms(0700));
    EXPECT_TRUE(fs::is_empty(open_runtime));
    if (root) {
      EXPECT_TRUE(fs::is_empty(theirs));
      EXPECT_TRUE(fs::is_empty(foreign_data));
    }
  }
}

TEST(SingleInstanceFile, TheDataFolderIsMadePrivateWhenMissingAndNoPlaceForAGuardIsSaid) {
  test::TempDir tmp;
  const std::string id = "vz-test-made-" + std::to_string(::getpid());
  const fs::path data = tmp.path() / "local" / "vornadell0x01";
  auto first = acquire_single_instance(id, data, {"vovezaraza"});
  ASSERT_EQ(first.role, InstanceRole::Primary);
  EXPECT_TRUE(first.guard);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), fs::perms(0700));
  EXPECT_EQ(mode_of(data.parent_path()), fs::perms(0700));
  EXPECT_EQ(acquire_single_instance(id, data, {"vovezaraza"}).role, InstanceRole::HandedOver);

  // No data folder, no runtime folder, a temporary folder below a regular file: nowhere to keep a
  // guard, and the outcome says so.
  std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", (tmp.path() / "file" / "tmp").string());
  const auto unguarded = acquire_single_instance(id, tmp.path() / "file" / "data", {"vovezaraza"});
  EXPECT_EQ(unguarded.role, InstanceRole::Primary);
  EXPECT_FALSE(unguarded.guard);
  EXPECT_NE(unguarded.error.find("single-instance guard"), std::string::npos) << unguarded.error;
}

}  // namespace
}  // namespace vz::platform
