// The Linux process table, child launcher and loopback TCP, against real processes and sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <variant>

#include "platform/child_launcher.h"
#include "platform/loopback_tcp.h"
#include "platform/process_table.h"
#include "support.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Each case checks that parsing finds the last ')' so that parentheses and spaces in the name
// don't shift the fields: in "9 (x y)) Z 300 9" the name ends at the second ')', the state is 'Z'
// and the parent is 300. A line with no closing parenthesis, or one that stops before the parent,
// gives no status at all.
TEST(ProcStat, ReadsStateAndParentAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<char> state;
    std::uint32_t parent;
  } cases[] = {
      {"123 (sleep) S 45 123 45 0 -1", 'S', 45},
      {"7 (a) (b) R 1 7", 'R', 1},     // the name holds ") ("
      {"9 (x y)) Z 300 9", 'Z', 300},  // the name ends in ')'
      {"1 (init) S 0 1 1", 'S', 0},
      {"12 (broken", std::nullopt, 0},
      {"12 (x) S", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  // Checking presence first with ASSERT means `*c.state` is read only when both the result and the
  // case hold a value.
  for (const auto& c : cases) {
    const auto st = platform::parse_proc_stat(c.line);
    ASSERT_EQ(st.has_value(), c.state.has_value()) << c.line;
    if (!st) continue;
    EXPECT_EQ(st->state, *c.state) << c.line;
    EXPECT_EQ(st->parent, c.parent) << c.line;
  }
  // The start time, the 22nd field, when the line reaches it.
  const auto full = platform::parse_proc_stat(
      "5 (a b) S 1 5 5 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 987654 1000 10");
  // Counting "5" as field 1 and "(a b)" as field 2 despite its space, 987654 is field 22.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->start_time, 987654u);
  // A line that is cut short after the parent still parses; only the start time is left empty.
  EXPECT_EQ(platform::parse_proc_stat("5 (a) S 1 5 5 0")->start_time, std::nullopt);
}

// The start time has to read the same on every call, since it stays fixed for the life of the
// process.
TEST(ProcessIdentity, TellsALiveProcessAndItsStateAndNothingForAZombie) {
  const auto me = platform::process_identity(platform::current_process_id());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->uid, platform::current_user_id());
  EXPECT_FALSE(me->stopped);
  EXPECT_EQ(platform::process_identity(platform::current_process_id())->start_time, me->start_time);

  // The child pauses forever, so it stays alive until the test signals it.
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;)
      ::pause();
  }
  const auto id = static_cast<std::uint32_t>(child);
  ASSERT_TRUE(test::wait_until([&] { return platform::process_identity(id).has_value(); }));
  // The child started after this process, so its start time can't be earlier.
  EXPECT_GE(platform::process_identity(id)->start_time, me->start_time);
  ::kill(child, SIGSTOP);
  // A stop takes effect asynchronously, so the flag is polled rather than read once.
  EXPECT_TRUE(test::wait_until([&] {
    const auto now = platform::process_identity(id);
    return now && now->stopped;
  }));
  ::kill(child, SIGKILL);
  // Between SIGKILL and waitpid the child is a zombie, and the identity already reports nothing
  // for it; after reaping it stays nothing.
  EXPECT_TRUE(test::wait_until([&] { return !platform::process_identity(id); }));  // a zombie
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(platform::process_identity(id), std::nullopt);
  EXPECT_EQ(platform::process_identity(0), std::nullopt);
}

// The table is created before the fork, yet the snapshot taken afterwards must still see the
// current processes. The child is waited for only at the end, so it stays a zombie while the
// snapshot and the executable lookup run.
TEST(ProcessTable, SnapshotHoldsLiveProcessesWithParentsAndLeavesZombiesOut) {
  auto table = platform::system_process_table();
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(test::wait_until([&] { return !test::process_alive(zombie); }));

  const auto snap = table->snapshot();
  const auto* me = snap.find(platform::current_process_id());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(snap.contains(zombie));
  EXPECT_EQ(table->executable(platform::current_process_id()),
            std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(table->executable(zombie), std::nullopt);
  ::waitpid(zombie, nullptr, 0);
}

// Each id becomes a signed pid for kill(): 0x80000000 is negative as well, which kill() would take
// as a process group.
TEST(ProcessTable, RefusesIdsThatWouldSignalGroupsOrEverything) {
  auto table = platform::system_process_table();
  // 0 would be our own process group, 4294967295 would be -1: every process we may signal.
  for (std::uint32_t pid : {0u, 0xffffffffu, 0x80000000u}) {
    EXPECT_FALSE(table->force_kill(pid).ok()) << pid;
    EXPECT_EQ(table->terminate(pid), platform::TerminateOutcome::failed) << pid;
  }
}

// recv() yields nothing once the channel is closed and empty, so this blocks until the child's
// stream ends. It suits only channels whose child is sure to finish.
std::vector<platform::ChildEvent> drain(platform::ChildEvents& events) {
  std::vector<platform::ChildEvent> all;
  while (auto e = events.recv())
    all.push_back(std::move(*e));
  return all;
}

// The lines arrive as raw bytes, with \xff kept and no replacement character; substitution happens
// only in the relay. The exit comes last, after both output lines.
TEST(ChildLauncher, DeliversOutputLinesAsBytesThenTheExitLast) {
  auto launcher = platform::system_child_launcher();
  auto program = launcher->resolve("vovezaraza-server", test::fixture_dir("exits"));
  ASSERT_TRUE(program.ok());
  auto spawned = launcher->spawn({*program, {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  const auto events = drain(*spawned->events);

  ASSERT_EQ(events.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<platform::StdoutLine>(events[0]));
  EXPECT_EQ(std::get<platform::StdoutLine>(events[0]).bytes, "fixture backend giving up");
  ASSERT_TRUE(std::holds_alternative<platform::StderrLine>(events[1]));
  EXPECT_EQ(std::get<platform::StderrLine>(events[1]).bytes, "bad \xff bytes");
  ASSERT_TRUE(std::holds_alternative<platform::Terminated>(events[2]));
  EXPECT_EQ(std::get<platform::Terminated>(events[2]).code, 1);
  EXPECT_EQ(std::get<platform::Terminated>(events[2]).signal, std::nullopt);
  // By the time the channel has closed, the child is already gone.
  EXPECT_FALSE(test::process_alive(spawned->child->pid()));
}

// The shell's own PORT=1 is inherited, and the spawn list must override it. The fixture logs its
// environment, and its first three log lines must follow the list's order, with the UTF-8 "é" kept
// as it is.
TEST(ChildLauncher, AddsVariablesInOrderAndReplacesTheShellsOwn) {
  test::TempDir dir;
  test::ScopedEnv shell_port("PORT", "1");
  test::ScopedEnv log("VZ_FIXTURE_LOG", (dir / "log").string());
  auto launcher = platform::system_child_launcher();
  auto spawned = launcher->spawn({test::fixture_dir("exits") / "vovezaraza-server",
                                  {{"VOVEZARAZA_B", "2"}, {"PORT", "3"}, {"VOVEZARAZA_A", "é"}}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  drain(*spawned->events);
  const auto lines = test::lines_of(test::read_file(dir / "log"));
  const std::vector<std::string> env(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(env,
            (std::vector<std::string>{"env VOVEZARAZA_B=2", "env PORT=3", "env VOVEZARAZA_A=é"}));
}

// kill() returns only after the child is reaped, so its /proc entry is gone at once. The channel
// then ends with a signal-9 termination and no exit code.
TEST(ChildLauncher, KillEndsAndReapsTheChild) {
  test::TempDir dir;
  test::ScopedEnv port("PORT", "0");
  auto launcher = platform::system_child_launcher();
  auto spawned = launcher->spawn({test::fixture_dir("healthy") / "vovezaraza-server", {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  const auto pid = spawned->child->pid();
  ASSERT_TRUE(test::process_alive(pid));

  EXPECT_TRUE(spawned->child->kill().ok());
  // Reaped, not a zombie: the id is gone from /proc altogether.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  const auto events = drain(*spawned->events);
  ASSERT_FALSE(events.empty());
  const auto* end = std::get_if<platform::Terminated>(&events.back());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->code, std::nullopt);
  EXPECT_EQ(end->signal, 9);
  // A second kill of a reaped child signals nobody.
  EXPECT_TRUE(spawned->child->kill().ok());
}

// resolve() does not check that the file exists; it still returns dir/name, and the error comes
// only from spawn, as the errno text.
TEST(ChildLauncher, MissingProgramFailsTheSpawn) {
  test::TempDir dir;
  auto launcher = platform::system_child_launcher();
  auto program = launcher->resolve("vovezaraza-server", dir.path());
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(*program, dir / "vovezaraza-server");
  auto spawned = launcher->spawn({*program, {}});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

// An empty directory means the directory of the running test executable.
TEST(ChildLauncher, ResolvesBesideTheShellsExecutable) {
  auto launcher = platform::system_child_launcher();
  auto program = launcher->resolve("vovezaraza-server", {});
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(*program,
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vovezaraza-server");
}

// The free port is released after it is chosen, so connecting to it within the 800 ms limit is
// refused.
TEST(LoopbackTcp, FreePortCanBeBoundAndConnectToAClosedPortFails) {
  auto port = platform::free_loopback_port();
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_NE(*port, 0);
  // Nobody listens on it now.
  auto conn = platform::TcpStream::connect_loopback(*port, 800ms);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), "Connection refused (os error 111)");
}

// Collects the events of a channel on another thread, for at most `limit`; then the child is
// ended, so that a channel that would never end still does.
std::vector<platform::ChildEvent> drain_within(platform::Spawned& spawned,
                                               std::chrono::milliseconds limit) {
  // The events are captured by value. If the limit passes, killing the child ends the channel, so
  // get() still returns.
  auto all = std::async(std::launch::async, [events = spawned.events] { return drain(*events); });
  if (all.wait_for(limit) != std::future_status::ready) (void)spawned.child->kill();
  return all.get();
}

// Memory is measured before the spawn. After three seconds with nobody reading, the queue must
// stay within kEventQueueBytes and the shell must grow by less than 64 MiB (64u << 20). This shows
// that back-pressure stalls the child instead of the shell piling up output.
TEST(ChildLauncher, AFloodingChildIsSlowedByTheBoundedChannelNotBufferedInTheShell) {
  test::ScopedEnv port("PORT", "0");
  auto launcher = platform::system_child_launcher();
  const std::size_t before = test::rss_bytes();
  auto spawned = launcher->spawn({test::fixture_dir("floods") / "vovezaraza-server", {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // Nobody reads for a while: the fixture would write its 256 MiB in well under this time.
  std::this_thread::sleep_for(3s);
  const std::size_t grown = test::rss_bytes() - before;
  EXPECT_LE(spawned->events->queued_bytes(), platform::kEventQueueBytes);
  EXPECT_LT(grown, 64u << 20) << "the shell grew by " << (grown >> 20) << " MiB";
  // The lines are whole and in order once they are read.
  for (int i = 0; i < 2000; ++i) {
    auto e = spawned->events->recv();
    ASSERT_TRUE(e && std::holds_alternative<platform::StdoutLine>(*e)) << i;
    ASSERT_EQ(std::get<platform::StdoutLine>(*e).bytes, std::string(999, 'f')) << i;
  }
  EXPECT_TRUE(spawned->child->kill().ok());
  // After the kill, the rest of the output is drained, and the last event must be the termination.
  const auto rest = drain_within(*spawned, 20s);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<platform::Terminated>(rest.back()));
}

// 8 MiB cut at kMaxLineBytes gives 128 pieces, all 'x', even though no line end ever comes.
TEST(ChildLauncher, AnEndlessLineIsPassedOnIn64KiBPieces) {
  test::ScopedEnv port("PORT", "0");
  auto launcher = platform::system_child_launcher();
  auto spawned = launcher->spawn({test::fixture_dir("endless_line") / "vovezaraza-server", {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // The fixture writes 8 MiB without a line end and then waits with the line open.
  std::vector<std::size_t> sizes;
  // The worker stops early at any event that isn't an all-'x' stdout piece. `sizes` is read only
  // after get(), so the two threads never touch it at once.
  auto pieces = std::async(std::launch::async, [&] {
    while (sizes.size() < 128) {
      auto e = spawned->events->recv();
      if (!e) return;
      const auto* line = std::get_if<platform::StdoutLine>(&*e);
      if (!line) return;
      if (line->bytes.find_first_not_of('x') != std::string::npos) return;
      sizes.push_back(line->bytes.size());
    }
  });
  // If the pieces don't arrive in time, killing the child closes the channel so the worker can
  // return.
  if (pieces.wait_for(20s) != std::future_status::ready) (void)spawned->child->kill();
  pieces.get();
  EXPECT_EQ(sizes, std::vector<std::size_t>(128, platform::kMaxLineBytes));
  (void)spawned->child->kill();
  drain_within(*spawned, 20s);
}

// The expected result, traced through the script: 65536 x + CRLF gives one full line, with the CR
// dropped. 65537 x + LF gives a full line and then "x". 65536 x + "\rz" + LF gives a full line and
// then "\rz": the cut falls before the CR, and a CR with no LF right after it is kept. 131072 x +
// "tail" gives two full lines, and then "tail" arrives at the end of the stream without any line
// end.
TEST(ChildLauncher, LinesAreCutAtTheLimitAndALineEndRightAtItIsStillALineEnd) {
  test::TempDir dir;
  const auto script = dir / "lines";
  // x*N: N bytes of 'x' from head(1), without a line end.
  test::write_file(script,
                   "#!/bin/sh\n"
                   "x() { head -c \"$1\" /dev/zero | tr '\\0' x; }\n"
                   "x 65536; printf '\\r\\n'\n"   // exactly the limit, CR LF
                   "x 65537; printf '\\n'\n"      // one over: a piece and "x"
                   "x 65536; printf '\\rz\\n'\n"  // a CR that no LF follows stays
                   "x 131072; printf 'tail'\n");  // two pieces, then the open rest
  // The script is made executable so that spawn can run it directly through its shebang.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto launcher = platform::system_child_launcher();
  auto spawned = launcher->spawn({script, {}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  std::vector<std::string> lines;
  for (const auto& e : drain_within(*spawned, 20s)) {
    if (const auto* l = std::get_if<platform::StdoutLine>(&e)) lines.push_back(l->bytes);
  }
  const std::string full(platform::kMaxLineBytes, 'x');
  EXPECT_EQ(lines, (std::vector<std::string>{full, full, "x", full, "\rz", full, full, "tail"}));
}

}  // namespace
}  // namespace vz
