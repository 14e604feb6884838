// The single-instance guard with real sockets: the hand-over, launches that come before the window
// host, stale and foreign sockets, peers of another user, and clients that stall.
#include "platform/single_instance.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Where { RuntimeFolder, Abstract };

std::string where_name(const testing::TestParamInfo<Where>& p) {
  return p.param == Where::RuntimeFolder ? "RuntimeFolder" : "Abstract";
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

// A private runtime folder (or none), and an identifier of this test process alone, so that
// parallel test processes never meet each other's guard.
class GuardTest : public testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    if (GetParam() == Where::RuntimeFolder) {
      env_.set("XDG_RUNTIME_DIR", runtime_.string());
    } else {
      env_.unset("XDG_RUNTIME_DIR");
    }
    id_ = "vz-test-instance-" + std::to_string(::getpid());
  }
  SingleInstanceOutcome launch(std::vector<std::string> args = {"vovezaraza"}) {
    return acquire_single_instance(id_, args);
  }
  std::string address() { return single_instance_addresses(id_).front(); }

  test::TempDir tmp_;
  test::ScopedEnv env_;
  fs::path runtime_;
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

TEST_P(GuardTest, AnInstanceOfOursThatDoesNotAnswerIsNeverReplaced) {
  // Our own user listens at the address but never answers: this launch must not become a second
  // instance beside it.
  socklen_t len = 0;
  const sockaddr_un a = to_addr(address(), &len);
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  const auto outcome = launch();
  EXPECT_EQ(outcome.role, InstanceRole::Unreachable);
  EXPECT_FALSE(outcome.guard);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_EQ(outcome.error.find('\n'), std::string::npos);
  ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(Both, GuardTest, testing::Values(Where::RuntimeFolder, Where::Abstract),
                         where_name);

TEST(SingleInstanceFile, AStaleSocketFileDoesNotBlockTheStart) {
  test::TempDir tmp;
  test::ScopedEnv env;
  fs::permissions(tmp.path(), fs::perms::owner_all, fs::perm_options::replace);
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  const std::string id = "vz-test-stale-" + std::to_string(::getpid());
  const std::string path = single_instance_addresses(id).front();
  ASSERT_EQ(path, (tmp.path() / (id + ".instance")).string());
  {
    // What a crashed instance leaves: the socket file, nobody listening.
    socklen_t len = 0;
    const sockaddr_un a = to_addr(path, &len);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), len), 0);
    ::close(s);
    ASSERT_TRUE(fs::is_socket(path));
  }
  auto first = acquire_single_instance(id, {"vovezaraza"});
  ASSERT_EQ(first.role, InstanceRole::Primary);
  ASSERT_TRUE(first.guard);
  EXPECT_EQ(acquire_single_instance(id, {"vovezaraza"}).role, InstanceRole::HandedOver);
}

TEST(SingleInstanceFile, OnlyAPrivateRuntimeFolderHoldsTheSocket) {
  test::TempDir tmp;
  test::ScopedEnv env;
  const fs::path dir = tmp.path() / "run";
  fs::create_directory(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  struct Case {
    const char* what;
    fs::perms mode;
    bool other_owner;
    const char* name;
    bool private_folder;
  } cases[] = {
      {"ours, 0700", fs::perms::owner_all, false, "run", true},
      {"group-writable", fs::perms::owner_all | fs::perms::group_all, false, "run", false},
      {"writable by others", fs::perms::owner_all | fs::perms::others_write, false, "run", false},
      {"another user's", fs::perms::owner_all, true, "run", false},
      {"a symbolic link to it", fs::perms::owner_all, false, "link", false},
      {"relative", fs::perms::owner_all, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(dir, c.mode, fs::perm_options::replace);
    if (c.other_owner) {
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    env.set("XDG_RUNTIME_DIR", *c.name ? (tmp.path() / c.name).string() : "run");
    const auto first = single_instance_addresses("vz-test-folder").front();
    EXPECT_EQ(first[0] != '@', c.private_folder) << first;
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), ::getuid(), ::getgid()), 0);
    }
  }
}

}  // namespace
}  // namespace vz::platform
