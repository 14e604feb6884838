// The stop of the backend's process tree: the walk itself, and real trees of fixture processes.
#include "sidecar/process_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "support.h"

namespace vz::sidecar {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::uint32_t>;

// Builds a snapshot from (pid, parent) pairs in the given order. A negative parent leaves the
// process without one, so {10, 1} gives pid 10 under 1, while {10, -1} would give pid 10 with no
// parent.
platform::ProcessSnapshot snapshot_of(std::initializer_list<std::pair<std::uint32_t, int>> procs) {
  platform::ProcessSnapshot s;
  for (auto [pid, parent] : procs) {
    platform::ProcessInfo p{pid, std::nullopt};
    if (parent >= 0) p.parent = static_cast<std::uint32_t>(parent);
    s.processes.push_back(p);
  }
  return s;
}

// Each case fixes the whole expected list: the root comes first even when no process has its id,
// then each descendant after its parent. In "siblings" both 11 and 12 hang under 10, 12 is taken
// before 11, and 13 waits for its parent 11, giving 10, 12, 11, 13. In "a cycle" the walk from 10
// reaches 11 and 12 and does not come back to 10 through 12's parent link.
TEST(CollectTree, EveryProcessAfterItsParentAndEachIdOnce) {
  struct Case {
    const char* what;
    platform::ProcessSnapshot snap;
    std::uint32_t root;
    Ids want;
  } cases[] = {
      {"a chain", snapshot_of({{10, 1}, {11, 10}, {12, 11}, {99, 1}}), 10, {10, 11, 12}},
      // Stack order: the last child pushed is taken first.
      {"siblings", snapshot_of({{10, 1}, {11, 10}, {12, 10}, {13, 11}}), 10, {10, 12, 11, 13}},
      {"a root that does not run", snapshot_of({{11, 10}}), 10, {10, 11}},
      {"nothing at all", snapshot_of({}), 10, {10}},
      // Reused ids: 10's parent is its own grandchild, and 20 is its own parent.
      {"a cycle", snapshot_of({{10, 12}, {11, 10}, {12, 11}}), 10, {10, 11, 12}},
      {"a self-parent", snapshot_of({{20, 20}, {21, 20}}), 20, {20, 21}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collect_tree(c.snap, c.root), c.want) << c.what;
}

// Passes every call to the real table and records the signals asked for, in order.
struct RecordingTable : platform::ProcessTable {
  // The wrapped table that does the real work. It is held by reference, and in each test the
  // object behind `real` is declared before the recorder, so it outlives it.
  platform::ProcessTable& real;
  // snapshot, terminate and force_kill take this lock before they touch the lists or the counter.
  // executable forwards without it and records nothing.
  std::mutex m;
  // The pids passed to terminate and force_kill, in call order. A pid is recorded before the real
  // call, so it appears even if that call fails.
  Ids terminated, forced;
  int snapshots = 0;
  explicit RecordingTable(platform::ProcessTable& r) : real(r) {}
  // Counts every snapshot taken; the exited-backend test expects exactly 2.
  platform::ProcessSnapshot snapshot() override {
    std::lock_guard l(m);
    ++snapshots;
    return real.snapshot();
  }
  std::optional<std::filesystem::path> executable(std::uint32_t pid) override {
    return real.executable(pid);
  }
  platform::TerminateOutcome terminate(std::uint32_t pid) override {
    std::lock_guard l(m);
    terminated.push_back(pid);
    return real.terminate(pid);
  }
  util::Status force_kill(std::uint32_t pid) override {
    std::lock_guard l(m);
    forced.push_back(pid);
    return real.force_kill(pid);
  }
};

struct Tree {
  test::TempDir dir;
  // Held for the Tree's whole life, unlike the PORT override in start, so VZ_FIXTURE_LOG stays set
  // until the Tree is destroyed.
  std::unique_ptr<test::ScopedEnv> log_env;
  platform::Spawned spawned;
  // Pids read from the fixture's "start" lines. child and grandchild stay 0 when that role never
  // logs a start.
  std::uint32_t backend = 0, child = 0, grandchild = 0;

  // Starts a fixture and waits until the processes of `roles` have reported their start.
  void start(const std::string& behaviour, const std::vector<std::string>& roles) {
    // The log lies in the Tree's temporary folder, and log_text rereads it whole at each poll.
    log_env = std::make_unique<test::ScopedEnv>("VZ_FIXTURE_LOG", (dir / "log").string());
    // Set only for the spawn below, and undone when start returns.
    test::ScopedEnv port("PORT", "0");
    auto s = platform::system_child_launcher()->spawn(
        {test::fixture_dir(behaviour) / "vovezaraza-server", {}});
    ASSERT_TRUE(s.ok()) << s.error();
    spawned = std::move(*s);
    // Polls, within wait_until's default of 10 s, until every role in `roles` has a "start" line.
    // A role that is not in the list is not waited for.
    ASSERT_TRUE(test::wait_until([&] {
      const auto log = log_text();
      for (const auto& r : roles) {
        if (!test::logged_pid(log, "start", r)) return false;
      }
      return true;
    }));
    const auto log = log_text();
    // Every caller lists "backend" among the roles, so its line is there once the wait has passed.
    backend = *test::logged_pid(log, "start", "backend");
    child = test::logged_pid(log, "start", "child").value_or(0);
    grandchild = test::logged_pid(log, "start", "grandchild").value_or(0);
  }
  std::string log_text() const { return test::read_file(dir / "log"); }
};

TEST(KillProcessTree, AsksTheDeepestFirstAndTheBackendLast) {
  Tree tree;
  tree.start("tree", {"backend", "child", "grandchild"});
  // The spawned handle's pid is the logged backend, so the stop below aims at the same process the
  // log names.
  ASSERT_EQ(tree.spawned.child->pid(), tree.backend);
  auto real = platform::system_process_table();
  RecordingTable table(*real);

  test::CapturedStreams io;
  const auto t0 = std::chrono::steady_clock::now();
  // shutdown_backend takes ownership of the handle. The elapsed time covers every wait inside the
  // stop.
  shutdown_backend(table, std::move(tree.spawned.child));
  const auto took = std::chrono::steady_clock::now() - t0;
  io.restore();

  // Terminate requests go deepest first: grandchild, then child, then backend.
  EXPECT_EQ(table.terminated, (Ids{tree.grandchild, tree.child, tree.backend}));
  // No force: each process ended on its terminate request, and the test also expects a "got TERM"
  // line from each role.
  EXPECT_EQ(table.forced, Ids{});
  for (auto pid : {tree.backend, tree.child, tree.grandchild}) {
    EXPECT_FALSE(test::process_alive(pid)) << pid;
  }
  const auto log = tree.log_text();
  for (const char* role : {"backend", "child", "grandchild"}) {
    EXPECT_TRUE(test::logged_pid(log, "got TERM", role)) << role;
  }
  // A stop that ends quickly still takes at least 150 ms; the exited-backend test holds the same
  // floor.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2900ms);  // no forcing: well before the 3 s deadline
  EXPECT_EQ(io.out_lines(), std::vector<std::string>{"[sidecar] shutting down backend gracefully"});
}

TEST(KillProcessTree, ForcesSurvivorsAfterThreeSecondsInListOrder) {
  Tree tree;
  tree.start("ignores_term", {"backend", "child"});
  auto real = platform::system_process_table();
  RecordingTable table(*real);

  const auto t0 = std::chrono::steady_clock::now();
  kill_process_tree(table, tree.backend);
  const auto took = std::chrono::steady_clock::now() - t0;

  // The two expected lists trace the walk [backend, child]. terminate takes it backwards (child,
  // backend), and after the 3 s deadline force_kill takes it forwards (backend, child).
  EXPECT_EQ(table.terminated, (Ids{tree.child, tree.backend}));
  EXPECT_EQ(table.forced, (Ids{tree.backend, tree.child}));
  // At least the 3 s deadline, since neither process ends on its terminate request.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
  // No further check after the forced kills: the deadline's pass was the last snapshot.
  EXPECT_TRUE(test::wait_until(
      [&] { return !test::process_alive(tree.backend) && !test::process_alive(tree.child); }, 2s));
  (void)tree.spawned.child->kill();
}

TEST(KillProcessTree, ABackendThatHasExitedGetsNoRequest) {
  Tree tree;
  tree.start("exits", {"backend"});
  // Drains events until the channel closes, which happens only after the backend is reaped.
  while (tree.spawned.events->recv()) {
  }
  auto real = platform::system_process_table();
  RecordingTable table(*real);
  const auto t0 = std::chrono::steady_clock::now();
  kill_process_tree(table, tree.backend);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The tree holds no running process, so no terminate is asked for.
  EXPECT_EQ(table.terminated, Ids{});
  // Exactly two snapshots are taken, with no request between or after them.
  EXPECT_EQ(table.snapshots, 2);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

// A table of made-up processes that disappear when forced, and whose platform has no terminate
// signal.
struct NoTermTable : platform::ProcessTable {
  // A chain 10 → 11 → 12. force_kill removes entries, so later snapshots show only the survivors.
  platform::ProcessSnapshot procs = snapshot_of({{10, 1}, {11, 10}, {12, 11}});
  Ids forced;
  int terminates = 0;
  platform::ProcessSnapshot snapshot() override { return procs; }
  std::optional<std::filesystem::path> executable(std::uint32_t) override { return {}; }
  // Every terminate is counted and refused as not_supported.
  platform::TerminateOutcome terminate(std::uint32_t) override {
    ++terminates;
    return platform::TerminateOutcome::not_supported;
  }
  util::Status force_kill(std::uint32_t pid) override {
    forced.push_back(pid);
    std::erase_if(procs.processes, [&](const auto& p) { return p.pid == pid; });
    return {};
  }
};

TEST(KillProcessTree, WithoutATerminateSignalEachProcessIsForcedInsteadDeepestFirst) {
  NoTermTable table;
  kill_process_tree(table, 10);
  // All three get a terminate attempt, and the refusals lead to forcing in deepest-first order 12,
  // 11, 10. In the real-table test, forcing after the deadline runs in list order instead.
  EXPECT_EQ(table.terminates, 3);
  EXPECT_EQ(table.forced, (Ids{12, 11, 10}));
}

// A handle whose kill adds one to the caller's int and always reports an error. The int must
// outlive the handle.
struct FakeChild : platform::ChildHandle {
  std::uint32_t id;
  int* kills;
  FakeChild(std::uint32_t i, int* k) : id(i), kills(k) {}
  std::uint32_t pid() const override { return id; }
  platform::PidHold hold_pid() override { return platform::PidHold(id, nullptr); }
  util::Status kill() override {
    ++*kills;
    return util::err("already gone");
  }
};

TEST(KillBackendChild, AHandleWithoutAnIdIsOnlyKilledThroughTheLauncher) {
  NoTermTable table;
  int kills = 0;
  // With id 0 the handle's own kill runs once, and the table gets neither a terminate nor a force.
  kill_backend_child(table, std::make_unique<FakeChild>(0, &kills));
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(table.terminates, 0);
  EXPECT_EQ(table.forced, Ids{});

  // With id 10 the launcher kill still runs, and its error does not stop the walk of the made-up
  // tree, which is forced as 12, 11, 10.
  kill_backend_child(table, std::make_unique<FakeChild>(10, &kills));
  EXPECT_EQ(kills, 2);
  EXPECT_EQ(table.forced, (Ids{12, 11, 10}));
}

// Inside a fresh pid namespace (this test binary run again under unshare), where this process is
// the only one and the next id can be chosen: a backend that has ended and been reaped, its id
// then given to another program, and the exit's stop of the backend.
void stop_after_the_id_was_reused() {
  test::ScopedEnv port("PORT", "0");
  auto spawned = platform::system_child_launcher()->spawn(
      {test::fixture_dir("exits") / "vovezaraza-server", {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // The id that the other program must receive.
  const std::uint32_t id = spawned->child->pid();
  while (spawned->events->recv()) {
  }  // ended and reaped: the channel closes only after the reap
  {
    // The kernel gives the next new process in this pid namespace the value written here plus one.
    // Writing id - 1 therefore hands out id again: for a backend with pid 5, 4 is written.
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << id - 1;
  }
  // Mutable strings, because posix_spawn takes argv as non-const char pointers.
  std::string sleep = "/bin/sleep", secs = "60";
  char* argv[] = {sleep.data(), secs.data(), nullptr};
  pid_t stranger = 0;
  ASSERT_EQ(posix_spawn(&stranger, sleep.c_str(), nullptr, nullptr, argv, environ), 0);
  // If another process took the id first, the test stops here.
  ASSERT_EQ(static_cast<std::uint32_t>(stranger), id) << "the id was not handed on";

  auto real = platform::system_process_table();
  RecordingTable table(*real);
  test::CapturedStreams io;
  // The stop gets the handle of a backend that is already reaped, while its id now names the
  // sleep.
  shutdown_backend(table, std::move(spawned->child));
  io.restore();
  EXPECT_EQ(table.terminated, Ids{});
  EXPECT_EQ(table.forced, Ids{});
  // With WNOHANG, waitpid returns 0 only while the sleep still runs. It is then killed and reaped,
  // so no child is left behind.
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the other program was ended";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(ShutdownBackend, AReapedBackendsIdIsAStrangersAndGetsNoSignal) {
  // The inner run inherits this variable from the outer one and does the work itself.
  if (std::getenv("VZ_IN_PID_NAMESPACE")) {
    stop_after_the_id_was_reused();
    return;
  }
  // Making a pid namespace and writing ns_last_pid need root, hence the skip.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare(1) for a pid namespace";
  }
  // --pid with --fork makes the test binary the first process of the new namespace, rather than
  // unshare itself. --mount-proc gives it a /proc of that namespace, where ns_last_pid and the
  // process entries apply. The filter runs only this test.
  std::string unshare = "/usr/bin/unshare", a1 = "--pid", a2 = "--fork", a3 = "--mount-proc",
              self = std::filesystem::read_symlink("/proc/self/exe").string(),
              filter =
                  "--gtest_filter=ShutdownBackend.AReapedBackendsIdIsAStrangersAndGetsNoSignal";
  char* argv[] = {unshare.data(), a1.data(),     a2.data(), a3.data(),
                  self.data(),    filter.data(), nullptr};
  test::ScopedEnv inner("VZ_IN_PID_NAMESPACE", "1");
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Exit status 0 from the inner run means its test passed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run inside the pid namespace failed (its output is above)";
}

}  // namespace
}  // namespace vz::sidecar
