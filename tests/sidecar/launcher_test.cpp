// The backend launcher: data folder, stale backend, heartbeat set-up and the start attempts, with
// fixture backends as the program beside the shell.
#include "sidecar/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "sidecar/process_tree.h"
#include "support.h"

namespace vz::sidecar {
namespace {

using namespace std::chrono_literals;

// Resolution order is the override, then LOCALAPPDATA, then XDG_DATA_HOME, then HOME/.local/share.
// An override with text is kept verbatim, blanks included. A blank, empty or non-UTF-8 override is
// skipped. A LOCALAPPDATA that is set but empty is still taken, giving the bare relative
// "vornadell0x01". A relative XDG value is skipped. With nothing set, the empty home gives
// "/.local/share/vornadell0x01".
TEST(BackendDataDir, FollowsTheOverrideThenTheLocalApplicationDataFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> vornadell, localappdata, xdg, home;
    std::filesystem::path want;
  } cases[] = {
      {"override", "/srv/data", "/la", "/xdg", "/h", "/srv/data"},
      {"override with blanks around it", " /srv/d ", std::nullopt, std::nullopt, "/h", " /srv/d "},
      {"blank override", " \t\u3000", "/la", std::nullopt, "/h", "/la/vornadell0x01"},
      {"empty override", "", "/la", std::nullopt, "/h", "/la/vornadell0x01"},
      {"override that is not UTF-8", "/srv/\xff", "/la", std::nullopt, "/h", "/la/vornadell0x01"},
      {"empty LOCALAPPDATA", std::nullopt, "", "/xdg", "/h", "vornadell0x01"},
      {"XDG data folder", std::nullopt, std::nullopt, "/xdg", "/h", "/xdg/vornadell0x01"},
      {"relative XDG ignored", std::nullopt, std::nullopt, "rel", "/h",
       "/h/.local/share/vornadell0x01"},
      {"home", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.local/share/vornadell0x01"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "/.local/share/vornadell0x01"},
  };
  for (const auto& c : cases) {
    // Each case sets or clears all four variables, so nothing from the test machine leaks into a
    // case. A nullopt case expects that variable absent.
    test::ScopedEnv a("VORNADELL_DATA_DIR", c.vornadell), b("LOCALAPPDATA", c.localappdata),
        x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(backend_data_dir(), c.want) << c.what;
  }
}

// Surrounding whitespace is trimmed, including non-ASCII spaces such as U+00A0 and U+2003. One
// leading '+' is allowed. The range is 0 to 4294967295, so "4294967296" is rejected. A minus sign,
// a second '+', hex, inner blanks and trailing letters all give nullopt.
TEST(ParseServerLock, TakesOneUnsigned32BitNumberWithWhiteSpaceAround) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"4242", 4242},         {"  4242\r\n", 4242},        {"+17", 17},
      {"\u00a012\u2003", 12}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-5", std::nullopt},   {"+", std::nullopt},         {"", std::nullopt},
      {"  ", std::nullopt},   {"12a", std::nullopt},       {"pid", std::nullopt},
      {"1 2", std::nullopt},  {"++1", std::nullopt},       {"0x10", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_server_lock(c.text), c.want) << '"' << c.text << '"';
}

// Exactly one lower-case ".exe" is stripped, and the rest is compared to the backend's name
// ignoring case. So "VOVEZARAZA-SERVER.exe" matches. ".EXE" and ".Exe" are not stripped and do not
// match. "vovezaraza-server.exe.exe" keeps one ".exe" after the strip and does not match. A "
// (deleted)" suffix or invalid UTF-8 also fails.
TEST(IsBackendExecutable, NameWithOneLowerCaseExeRemovedMatchesIgnoringCase) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/opt/v/vovezaraza-server", true},
      {"/opt/v/vovezaraza-server.exe", true},
      {"C:/v/VOVEZARAZA-SERVER.exe", true},
      {"/x/VoVeZaRaZa-SeRvEr", true},
      {"/x/VOVEZARAZA-SERVER.EXE", false},
      {"/x/vovezaraza-server.Exe", false},
      {"/x/vovezaraza-server.exe.exe", false},
      {"/x/vovezaraza-server2", false},
      {"/x/python3", false},
      {"/x/vovezaraza-server (deleted)", false},
      {"/x/vovezaraza-server\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_backend_executable(c.path), c.want) << c.path;
}

// A copy of sleep(1) under the given name, so that /proc shows that name as its executable.
pid_t start_named_sleeper(const std::filesystem::path& dir, const std::string& name) {
  // A copy rather than a link, so the system reports the copy's own path as the process
  // executable.
  const auto exe = dir / name;
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::string path = exe.string(), secs = "60";
  char* argv[] = {path.data(), secs.data(), nullptr};
  pid_t pid = 0;
  // Returns 0 on spawn failure, and callers assert against 0.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

// True when the process was ended by SIGKILL; a process still running is ended and reaped here.
bool was_killed(pid_t pid) {
  int status = 0;
  // Polls waitpid with WNOHANG for up to 300 ms. Reaping here also means each pid can be judged
  // only once.
  if (test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 300ms)) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// Deleted and replaced cases check that the decision follows the path the process was started
// from, not what that path now holds. A deleted or overwritten backend file still marks its
// process as the backend's.
TEST(RemoveStaleBackend, EndsTheRecordedProcessOnlyWhenItsNameIsTheBackends) {
  // What happened to the program file after the start: the system then shows its path with
  // " (deleted)" after it.
  enum File { kept, deleted, replaced };
  struct Case {
    const char* name;
    File file;
    bool killed;
  } cases[] = {
      {"vovezaraza-server", kept, true},
      {"vovezaraza-server.exe", kept, true},
      {"VOVEZARAZA-SERVER.exe", kept, true},
      {"VOVEZARAZA-SERVER", kept, true},
      {"VOVEZARAZA-SERVER.EXE", kept, false},
      {"some-other-server", kept, false},
      {"vovezaraza-server", deleted, true},
      {"vovezaraza-server", replaced, true},
      {"VOVEZARAZA-SERVER.exe", deleted, true},
      {"some-other-server", deleted, false},
      {"VOVEZARAZA-SERVER.EXE", replaced, false},
      // A file that is really named so, not deleted: not the backend's name.
      {"vovezaraza-server (deleted)", kept, false},
  };
  auto table = platform::system_process_table();
  for (const auto& c : cases) {
    test::TempDir dir;
    const pid_t pid = start_named_sleeper(dir.path(), c.name);
    ASSERT_NE(pid, 0);
    // Waits until exec has happened. Before that, the new process still shows the test binary as
    // its executable.
    ASSERT_TRUE(test::wait_until([&] { return table->executable(pid) == dir / c.name; }));
    if (c.file == deleted) std::filesystem::remove(dir / c.name);
    if (c.file == replaced) {
      // Renaming a new file over the name gives that path a different file, while the running
      // process keeps the old one.
      test::write_file(dir / "new", "#!/bin/sh\n");
      std::filesystem::rename(dir / "new", dir / c.name);
    }
    if (c.file != kept) {
      // For a deleted or replaced file the table still reports the original path, so the name
      // check sees the name the process was started under.
      EXPECT_EQ(table->executable(pid), dir / c.name) << c.name << " " << int(c.file);
    }
    // The lock has a leading blank and a trailing newline, which parse_server_lock trims.
    test::write_file(dir / "server.lock", std::string(" ").append(std::to_string(pid)) + "\n");
    std::vector<std::string> out;
    {
      test::CapturedStreams io;
      remove_stale_backend(*table, dir.path());
      io.restore();
      out = io.out_lines();
      EXPECT_EQ(io.err(), "") << c.name;
    }
    const std::string id = std::to_string(pid);
    // Either way exactly one stdout line is written, naming the pid.
    const std::string want =
        c.killed ? "[sidecar] killing stale backend pid " + id + " (lock-registered kin)"
                 : "[sidecar] lock-registered pid " + id + " is not our backend, leaving it alone";
    EXPECT_EQ(out, std::vector<std::string>{want}) << c.name << " " << int(c.file);
    EXPECT_EQ(was_killed(pid), c.killed) << c.name << " " << int(c.file);
  }
}

// The real table, except that it cannot tell any executable path.
struct NoExeTable : platform::ProcessTable {
  // The other calls go to the real table. executable always answers empty, which must count as
  // "not ours".
  std::unique_ptr<platform::ProcessTable> real = platform::system_process_table();
  platform::ProcessSnapshot snapshot() override { return real->snapshot(); }
  std::optional<std::filesystem::path> executable(std::uint32_t) override { return {}; }
  platform::TerminateOutcome terminate(std::uint32_t p) override { return real->terminate(p); }
  util::Status force_kill(std::uint32_t p) override { return real->force_kill(p); }
};

TEST(RemoveStaleBackend, SilentForBadLocksAndMissingProcessesAndCautiousWithoutAPath) {
  test::TempDir dir;
  auto table = platform::system_process_table();
  // A pid that surely does not run: a child that has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Each of these locks is either unparsable or names no running process. Each must be passed over
  // without any output.
  for (std::string lock :
       {std::string("-1"), std::string("abc"), std::string(""), std::string("99999999999"),
        std::string("\xff\xfe"), std::to_string(gone)}) {
    test::write_file(dir / "server.lock", lock);
    test::CapturedStreams io;
    remove_stale_backend(*table, dir.path());
    io.restore();
    EXPECT_EQ(io.out() + io.err(), "") << lock;
  }
  {
    test::CapturedStreams io;
    // A data folder that does not exist is likewise silent.
    remove_stale_backend(*table, dir / "no such folder");
    io.restore();
    EXPECT_EQ(io.out() + io.err(), "");
  }
  // Not a regular file: a folder, a FIFO that nobody writes (it must not be waited on); or far
  // larger than a lock. Each is an unreadable lock. A FIFO read that does wait is let go after a
  // while.
  const auto lock = dir / "server.lock";
  for (const char* kind : {"folder", "fifo", "too large"}) {
    std::filesystem::remove_all(lock);
    if (kind == std::string("folder")) std::filesystem::create_directory(lock);
    if (kind == std::string("fifo")) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    }
    if (kind == std::string("too large")) {
      // One byte past kServerLockMaxBytes, with a parsable pid after the padding.
      test::write_file(lock, std::string(kServerLockMaxBytes + 1, ' ') + std::to_string(gone));
    }
    test::CapturedStreams io;
    // Runs on another thread so a read that blocks can be noticed. The catch turns a throw into
    // text, so it is reported instead of escaping.
    auto run = std::async(std::launch::async, [&] {
      try {
        remove_stale_backend(*table, dir.path());
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    const bool returned = run.wait_for(10s) == std::future_status::ready;
    // After 10 s a writer is opened and closed on the FIFO. This gives a blocked reader its other
    // end and end of file, so the test fails instead of hanging.
    if (!returned) ::close(::open(lock.c_str(), O_WRONLY | O_NONBLOCK));
    const std::string thrown = run.get();
    io.restore();
    EXPECT_TRUE(returned) << kind;
    EXPECT_EQ(thrown, "") << kind;
    EXPECT_EQ(io.out() + io.err(), "") << kind;
  }
  std::filesystem::remove_all(lock);

  // A process with the backend's own name, whose path the table cannot tell, must still be left
  // alone.
  const pid_t pid = start_named_sleeper(dir.path(), "vovezaraza-server");
  ASSERT_NE(pid, 0);
  test::write_file(dir / "server.lock", std::to_string(pid));
  NoExeTable no_exe;
  std::vector<std::string> out;
  {
    test::CapturedStreams io;
    remove_stale_backend(no_exe, dir.path());
    io.restore();
    out = io.out_lines();
  }
  EXPECT_EQ(out, std::vector<std::string>{"[sidecar] lock-registered pid " + std::to_string(pid) +
                                          " is not our backend, leaving it alone"});
  EXPECT_FALSE(was_killed(pid));
}

// Passing an error in place of the app data folder sends the heartbeat to TMPDIR/vovezaraza-run.
// The file is named heartbeat-<shell pid>-<1 to 9 digits>.hb.
TEST(StartHeartbeat, FallsBackToTheTemporaryFolderAndStoresTheHandle) {
  test::TempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path().string());
  BackendState state;
  std::vector<std::string> out, err;
  HeartbeatHandle h;
  {
    test::CapturedStreams io;
    h = start_heartbeat(util::err("no home"), &state);
    io.restore();
    out = io.out_lines();
    err = io.err_lines();
  }
  const std::regex name("heartbeat-" + std::to_string(platform::current_process_id()) +
                        "-[0-9]{1,9}\\.hb");
  EXPECT_EQ(h.path.parent_path(), dir / "vovezaraza-run");
  EXPECT_TRUE(std::regex_match(h.path.filename().string(), name)) << h.path;
  EXPECT_TRUE(std::filesystem::is_regular_file(h.path));
  EXPECT_EQ(err, std::vector<std::string>{
                     "[heartbeat] app_data_dir unavailable (no home), falling back to temp dir"});
  EXPECT_EQ(out,
            std::vector<std::string>{"[heartbeat] shell heartbeat started at " + h.path.string()});
  {
    auto stored = state.heartbeat.lock();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->path, h.path);
    EXPECT_EQ((*stored)->stop, h.stop);
    // The stop waits for this thread's touch under way (see the heartbeat's tests).
    EXPECT_TRUE((*stored)->thread.joinable());
  }
  // Ends the stored thread and writes the close marker, so no thread outlives the test.
  stop_heartbeat(state);
}

// A "vovezaraza-run" in the shared temporary folder that is not ours alone is passed over for a
// private folder beside it, and nothing is written into it.
TEST(StartHeartbeat, ASharedFallbackFolderIsUsedOnlyWhenItIsOursAlone) {
  // Handing a folder to another owner needs chown, which only root may do. Without root those
  // cases are skipped.
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    int mode;
    bool other_user;
    bool used;
  } cases[] = {
      {"ours, 0700", 0700, false, true},
      {"ours, but open to others", 0777, false, false},
      {"another user's, open to all", 0777, true, false},
      {"another user's, 0700", 0700, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && !root) continue;
    test::TempDir dir;
    // Made world-writable with the sticky bit, like a shared temporary folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(01777));
    const auto shared = dir / "vovezaraza-run";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), mode_t(c.mode)), 0);
    if (c.other_user) {
      // Gives the folder a different owner, which is what the "another user's" cases need.
      ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    }
    test::ScopedEnv tmp("TMPDIR", dir.path().string());
    BackendState state;
    HeartbeatHandle h;
    {
      test::CapturedStreams io;
      h = start_heartbeat(util::err("no home"), &state);
    }
    // Stopped before the checks, so the close marker below must already exist.
    stop_heartbeat(state);
    const auto folder = h.path.parent_path();
    // Whichever folder is chosen lies directly in TMPDIR, has mode exactly 0700 and belongs to the
    // effective user.
    EXPECT_EQ(folder == shared, c.used) << folder;
    EXPECT_EQ(folder.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(std::filesystem::exists(close_marker_path(h.path)));
    if (!c.used) {
      // A folder passed over is left empty: nothing was written into a folder that others control.
      EXPECT_TRUE(std::filesystem::is_empty(shared));
    }
  }
}

// A file where the app folder should be makes the first touch fail with ENOTDIR. The lock is also
// poisoned, so the handle cannot be stored. The handle is still returned with a path under
// app/run.
TEST(StartHeartbeat, AFailedFirstTouchOrAPoisonedLockDoNotStopTheStart) {
  test::TempDir dir;
  test::write_file(dir / "app", "a file where the folder should be");
  BackendState state;
  try {
    auto g = state.heartbeat.lock();
    throw std::runtime_error("holder died");
  } catch (const std::runtime_error&) {
  }
  std::vector<std::string> out, err;
  HeartbeatHandle h;
  {
    test::CapturedStreams io;
    h = start_heartbeat(dir / "app", &state);
    io.restore();
    out = io.out_lines();
    err = io.err_lines();
  }
  // The handle was not stored, so stop_heartbeat cannot reach it. The test sets the stop flag
  // itself.
  h.stop->store(true);
  EXPECT_EQ(h.path.parent_path(), dir / "app" / "run");
  EXPECT_EQ(err, std::vector<std::string>{
                     "[heartbeat] initial touch failed: Not a directory (os error 20)"});
  // The one stdout line is the "shell heartbeat started" report, written despite the failed touch.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(state.heartbeat.lock()->has_value());
}

// The fixture backends append to VZ_FIXTURE_LOG lines such as "env NAME=value", "start <pid>
// backend", "start <pid> sleeper" and "probe <ms>". The tests read these back as evidence.
struct LaunchTest : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv data{"VORNADELL_DATA_DIR", (dir / "data").string()};
  test::ScopedEnv log{"VZ_FIXTURE_LOG", (dir / "log").string()};
  std::unique_ptr<platform::ChildLauncher> launcher = platform::system_child_launcher();
  std::unique_ptr<platform::ProcessTable> table = platform::system_process_table();
  rt::Runtime runtime;
  BackendState state;

  // The same deadline is used for the first and for later health checks. A short value makes the
  // time-out cases end quickly.
  LaunchEnv env_for(const std::filesystem::path& program_dir,
                    std::chrono::milliseconds deadline = 120s) {
    return LaunchEnv{.app_data_dir = dir / "app",
                     .state = &state,
                     .launcher = *launcher,
                     .processes = *table,
                     .runtime = runtime,
                     .program_dir = program_dir,
                     .first_health_deadline = deadline,
                     .later_health_deadline = deadline};
  }
  void TearDown() override { stop_heartbeat(state); }

  std::string fixture_log() const { return test::read_file(dir / "log"); }
  // Collects every "start <pid> backend" pid, one per attempt that got as far as running the
  // fixture.
  std::vector<std::uint32_t> backend_pids() const {
    std::vector<std::uint32_t> pids;
    for (const auto& l : test::lines_of(fixture_log())) {
      std::istringstream in(l);
      std::string word, role;
      std::uint32_t pid;
      if (in >> word >> pid >> role && word == "start" && role == "backend") pids.push_back(pid);
    }
    return pids;
  }
  // Keeps only the shell's own [sidecar] and [heartbeat] lines and drops the relayed backend
  // output.
  static std::vector<std::string> supervisor_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind("[sidecar] ", 0) == 0 || l.rfind("[heartbeat] ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // One port per attempt line. For example, "[sidecar] starting backend attempt 2 on port 51234"
  // yields "51234".
  static std::vector<std::string> attempt_ports(const std::vector<std::string>& lines) {
    std::vector<std::string> ports;
    const std::regex re("\\[sidecar\\] starting backend attempt ([0-9]) on port ([0-9]+)");
    std::smatch m;
    for (const auto& l : lines) {
      if (std::regex_match(l, m, re)) ports.push_back(m[2]);
    }
    return ports;
  }
};

TEST_F(LaunchTest, AHealthyBackendIsReadyOnItsPortWithTheShellsEnvironment) {
  std::vector<std::string> out;
  util::Result<Started> started = util::err("not run");
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(test::fixture_dir("healthy")));
    io.restore();
    out = supervisor_lines(io.out_lines());
    EXPECT_EQ(io.err(), "");
  }
  ASSERT_TRUE(started.ok()) << started.error();
  const auto ports = attempt_ports(out);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(started->address, "http://127.0.0.1:" + ports[0]);

  std::filesystem::path hb;
  {
    auto stored = state.heartbeat.lock();
    ASSERT_TRUE(stored->has_value());
    hb = (*stored)->path;
  }
  EXPECT_EQ(hb.parent_path(), dir / "app" / "run");
  EXPECT_TRUE(std::filesystem::is_regular_file(hb));
  // The order is fixed: heartbeat first, then the attempt line, the launch line and the ready
  // line.
  EXPECT_EQ(out,
            (std::vector<std::string>{"[heartbeat] shell heartbeat started at " + hb.string(),
                                      "[sidecar] starting backend attempt 1 on port " + ports[0],
                                      "[sidecar] launching production backend sidecar",
                                      "[sidecar] backend ready at " + started->address}));

  const auto lines = test::lines_of(fixture_log());
  // The first four log lines are the backend's view of its environment: the chosen port, the shell
  // mode flag, the heartbeat path and PYTHONUTF8.
  const std::vector<std::string> env(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(env, (std::vector<std::string>{"env PORT=" + ports[0], "env VOVEZARAZA_SHELL_MODE=1",
                                           "env VOVEZARAZA_HEARTBEAT=" + hb.string(),
                                           "env PYTHONUTF8=1"}));

  const auto pid = started->child->pid();
  EXPECT_TRUE(test::process_alive(pid));
  // kill_backend_child ends the process before it returns, as the next check shows.
  kill_backend_child(*table, std::move(started->child));
  EXPECT_FALSE(test::process_alive(pid));
}

TEST_F(LaunchTest, TheStandInBackendPassesTheProbeAndRecordsItselfInServerLock) {
  util::Result<Started> started = util::err("not run");
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(test::standin_backend().parent_path()));
    io.restore();
  }
  ASSERT_TRUE(started.ok()) << started.error();
  const auto pid = started->child->pid();
  // The lock holds just the pid, with no newline, and it is the same pid as the child the launcher
  // holds.
  EXPECT_EQ(test::read_file(dir / "data" / "server.lock"), std::to_string(pid));

  // The next run of the shell finds it through the lock and ends it.
  {
    test::CapturedStreams io;
    // backend_data_dir resolves to dir/data through the fixture's override, the folder where the
    // lock was written.
    remove_stale_backend(*table, backend_data_dir());
    io.restore();
    // The first run's output relay may still pass on a line of that backend meanwhile.
    std::vector<std::string> own;
    for (const auto& l : io.out_lines()) {
      if (!l.starts_with("[backend stdout] ")) own.push_back(l);
    }
    EXPECT_EQ(own, std::vector<std::string>{"[sidecar] killing stale backend pid " +
                                            std::to_string(pid) + " (lock-registered kin)"});
  }
  // Ending the process is waited for, not assumed to be immediate. The kill below only clears the
  // child handle, and its result is ignored.
  EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid); }, 2s));
  (void)started->child->kill();
}

// The port changes between consecutive attempts. Each attempt's backend output is relayed, with
// invalid bytes shown as U+FFFD, and its exit is reported on stderr.
TEST_F(LaunchTest, ThreeBackendsThatExitAtOnceGiveOneTextNamingTheThirdAttempt) {
  std::vector<std::string> out, err;
  util::Result<Started> started = util::err("not run");
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(test::fixture_dir("exits")));
    io.restore();
    out = io.out_lines();
    err = io.err_lines();
  }
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "failed to start backend after 3 attempts. attempt 3: backend exited before health "
            "check succeeded");
  const auto ports = attempt_ports(out);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_EQ(test::count_prefix(out, "[backend stdout] fixture backend giving up"), 3u);
  EXPECT_EQ(test::count_prefix(err, "[backend stderr] bad \uFFFD bytes"), 3u);
  EXPECT_EQ(test::count_prefix(err, "[sidecar] backend terminated: code=Some(1), signal=None"), 3u);
  EXPECT_EQ(test::count_prefix(out, "[sidecar] backend ready"), 0u);
}

TEST_F(LaunchTest, AnotherStatusValueIsProbedAgainEvery300msUntilTheDeadline) {
  std::vector<std::string> out;
  util::Result<Started> started = util::err("not run");
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(test::fixture_dir("wrong_status"), 1s));
    io.restore();
    out = io.out_lines();
  }
  ASSERT_FALSE(started.ok());
  const auto ports = attempt_ports(out);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(started.error(),
            "failed to start backend after 3 attempts. attempt 3: backend health check timed out "
            "after 1s (port " +
                ports[2] + ")");

  std::vector<long long> probes;
  for (const auto& l : test::lines_of(fixture_log())) {
    // Each probe line carries a time in milliseconds after the "probe " prefix.
    if (l.rfind("probe ", 0) == 0) probes.push_back(std::stoll(l.substr(6)));
  }
  // At least one attempt was probed more than once (about three times each, unless very loaded).
  ASSERT_GE(probes.size(), 4u);
  for (std::size_t i = 1; i < probes.size(); ++i)
    EXPECT_GE(probes[i] - probes[i - 1], 299);
  // Every attempt's backend was ended before the next one started.
  const auto pids = backend_pids();
  // One backend per attempt, each already ended before the launcher returned.
  ASSERT_EQ(pids.size(), 3u);
  for (auto pid : pids)
    EXPECT_FALSE(test::process_alive(pid)) << pid;
}

// The probe must read the whole answer rather than judging its first bytes or timing out on a slow
// but steady sender. With a 30 s deadline, a 6.3 s drip fits in the first attempt.
TEST_F(LaunchTest, AHealthAnswerIsReadToItsEndHoweverLongOrSlowlyItComes) {
  struct Case {
    const char* variable;
    const char* value;
  } cases[] = {
      {"VZ_FIXTURE_ANSWER_PAD", "65536"},    // the status member after 64 KiB of padding
      {"VZ_FIXTURE_ANSWER_DRIP_MS", "700"},  // ten pieces, 6.3 s in all, never 1 s apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    test::ScopedEnv variation{c.variable, c.value};
    util::Result<Started> started = util::err("not run");
    std::vector<std::string> out;
    {
      test::CapturedStreams io;
      started = spawn_backend(env_for(test::fixture_dir("healthy"), 30s));
      io.restore();
      out = io.out_lines();
    }
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(attempt_ports(out).size(), 1u);
    kill_backend_child(*table, std::move(started->child));
  }
}

// A backend that answers but never closes the connection cannot pass. All three attempts time out,
// and all their backends are ended.
TEST_F(LaunchTest, ABackendThatKeepsTheConnectionOpenNeverPasses) {
  util::Result<Started> started = util::err("not run");
  std::vector<std::string> out;
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(test::fixture_dir("keeps_open"), 1s));
    io.restore();
    out = io.out_lines();
  }
  ASSERT_FALSE(started.ok());
  const auto ports = attempt_ports(out);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(started.error(),
            "failed to start backend after 3 attempts. attempt 3: backend health check timed out "
            "after 1s (port " +
                ports[2] + ")");
  for (auto pid : backend_pids())
    EXPECT_FALSE(test::process_alive(pid)) << pid;
}

TEST_F(LaunchTest, AMissingProgramFailsEveryAttemptAtTheSpawn) {
  util::Result<Started> started = util::err("not run");
  std::vector<std::string> out;
  {
    test::CapturedStreams io;
    started = spawn_backend(env_for(dir / "empty"));
    io.restore();
    out = io.out_lines();
  }
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "failed to start backend after 3 attempts. attempt 3: failed to spawn sidecar "
            "backend: No such file or directory (os error 2)");
  // The launch line is logged before each spawn, so it appears three times even though no spawn
  // succeeds.
  EXPECT_EQ(test::count_prefix(out, "[sidecar] launching production backend sidecar"), 3u);
}

// Kills what the fixtures left behind on purpose (sleepers live 30 s otherwise).
void end_sleepers(const std::string& log) {
  // Sleepers are started by the fixtures, not by the launcher, so only the log knows their pids.
  for (auto pid : test::logged_pids(log, "start", "sleeper"))
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The backend exits while a sleeper it started keeps its output pipes open. Each attempt must fail
// as soon as the backend exits, not when the pipes close.
TEST_F(LaunchTest, ABackendThatExitsFailsItsAttemptAtOnceWhileADescendantHoldsItsPipes) {
  struct Case {
    const char* fixture;
    const char* relayed;  // what each backend wrote before its exit
    bool on_stderr;
  } cases[] = {
      {"leaves_sleeper", "[backend stdout] fixture backend leaves a sleeper behind", false},
      // The sleeper took the port first.
      {"port_taken", "[backend stderr] fixture: listen: Address already in use", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "log");
    std::vector<std::string> out, err;
    util::Result<Started> started = util::err("not run");
    const auto t0 = std::chrono::steady_clock::now();
    {
      test::CapturedStreams io;
      started = spawn_backend(env_for(test::fixture_dir(c.fixture)));
      io.restore();
      out = io.out_lines();
      err = io.err_lines();
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string log = fixture_log();
    end_sleepers(log);
    ASSERT_FALSE(started.ok()) << c.fixture;
    EXPECT_EQ(started.error(),
              "failed to start backend after 3 attempts. attempt 3: backend exited before health "
              "check succeeded")
        << c.fixture;
    // The sleepers hold the pipes for 30 s each; the attempts do not wait for them.
    EXPECT_LT(took, 20s) << c.fixture;
    EXPECT_EQ(test::logged_pids(log, "start", "sleeper").size(), 3u) << c.fixture;
    EXPECT_EQ(test::count_prefix(c.on_stderr ? err : out, c.relayed), 3u) << c.fixture;
    EXPECT_EQ(test::count_prefix(err, "[sidecar] backend terminated: code=Some("), 3u) << c.fixture;
  }
}

// Without cuts in size and time, an endless probe answer would overrun the deadline or grow memory
// without bound. Here the attempts must still end at 1 s each.
TEST_F(LaunchTest, AProbeAnswerWithoutEndIsCutOffInSizeAndTimeSoTheDeadlineHolds) {
  // Both answer "200 OK" with a healthy body and then never close: one streams as fast as it can,
  // the other sends a byte every 200 ms (never a read time-out, never much data).
  for (const char* fixture : {"streams", "trickles"}) {
    std::filesystem::remove(dir / "log");
    const std::size_t rss_before = test::rss_bytes();
    std::size_t rss_peak = rss_before;
    std::vector<std::string> out;
    util::Result<Started> started = util::err("not run");
    {
      test::CapturedStreams io;
      auto run = std::async(std::launch::async,
                            [&] { return spawn_backend(env_for(test::fixture_dir(fixture), 1s)); });
      // Generous: three attempts of 1 s each, plus their tree stops.
      const auto end = std::chrono::steady_clock::now() + 40s;
      while (run.wait_for(100ms) != std::future_status::ready) {
        rss_peak = std::max(rss_peak, test::rss_bytes());
        // Escape hatch: after 40 s, or once memory has grown by 256 MiB, the backends are killed
        // so that probes stuck on them end and the test can fail instead of hanging.
        if (std::chrono::steady_clock::now() > end || rss_peak - rss_before > (256u << 20)) {
          // Let a probe that never ends go by ending the backends.
          for (auto pid : backend_pids())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
      }
      started = run.get();
      io.restore();
      out = io.out_lines();
    }
    ASSERT_FALSE(started.ok()) << fixture;
    const auto ports = attempt_ports(out);
    ASSERT_EQ(ports.size(), 3u) << fixture;
    EXPECT_EQ(started.error(),
              "failed to start backend after 3 attempts. attempt 3: backend health check timed "
              "out after 1s (port " +
                  ports[2] + ")")
        << fixture;
    // Growth stays under 64 MiB, so the answer is cut off rather than kept whole.
    EXPECT_LT(rss_peak - rss_before, 64u << 20) << fixture;
    for (auto pid : backend_pids())
      EXPECT_FALSE(test::process_alive(pid)) << fixture << " " << pid;
  }
}

}  // namespace
}  // namespace vz::sidecar
