// The backend start thread: what it stores in BackendState and which event it sends.
#include "main/backend_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "sidecar/process_tree.h"
#include "support.h"

namespace vz::app {
namespace {

// One recorded emit call. kept holds failed.text() as it was at the moment of the call, so a test
// can tell whether the failure text was stored before the event went out.
struct Sent {
  std::string window, event, payload;
  std::optional<std::string> kept;  // the failure kept when the event went out
};

// Runs start_backend_thread against the real launcher and process table. VORNADELL_DATA_DIR points
// the backend's data folder inside the test's temporary folder, so server.lock is read and written
// there.
struct StartThreadTest : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv data{"VORNADELL_DATA_DIR", (dir / "data").string()};
  std::unique_ptr<platform::ChildLauncher> launcher = platform::system_child_launcher();
  std::unique_ptr<platform::ProcessTable> table = platform::system_process_table();
  rt::Runtime runtime;
  sidecar::BackendState state;
  std::mutex m;
  std::vector<Sent> sent;
  // The status each recorded emit returns. Tests set an error here to see how the start thread
  // treats an emit that fails.
  util::Status emit_answer;
  // Shared with the start thread, which stores its failure text here. text() stays nullopt while
  // nothing has failed.
  sidecar::FailedStart failed;

  // program_dir picks the backend that runs. A fixture folder gives a scripted backend, and a
  // folder with no program makes every spawn fail.
  sidecar::LaunchEnv env_for(const std::filesystem::path& program_dir) {
    return sidecar::LaunchEnv{.app_data_dir = dir / "app",
                              .state = &state,
                              .launcher = *launcher,
                              .processes = *table,
                              .runtime = runtime,
                              .program_dir = program_dir};
  }
  // The lock keeps pushes into sent whole even if emit is called from a thread other than the
  // test's.
  EmitFn recorder() {
    return [this](std::string_view w, std::string_view e, const std::string& p) {
      std::lock_guard l(m);
      // failed.text() is read inside emit, so each record notes whether the failure was already
      // kept when its event was sent.
      sent.push_back({std::string(w), std::string(e), p, failed.text()});
      return emit_answer;
    };
  }
  // The heartbeat is stopped first, then any child still stored is ended. A poisoned child lock is
  // passed over, since it gives no usable child. The last test also calls this by hand to clear
  // its first backend before a second start.
  void TearDown() override {
    sidecar::stop_heartbeat(state);
    auto child = state.child.lock();
    if (!child.poisoned() && *child) sidecar::kill_backend_child(*table, std::move(*child));
  }
  // The lock is taken and an exception is thrown while it is held, which leaves the guarded value
  // poisoned as if its holder had died mid-update. The catch swallows the exception, so only the
  // poisoned state remains.
  static void poison(auto& guarded) {
    try {
      auto g = guarded.lock();
      throw std::runtime_error("holder died");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST_F(StartThreadTest, ReadyStoresAddressThenChildAndSendsTheSameAddress) {
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(test::fixture_dir("healthy")), recorder(), failed);
    io.restore();
    EXPECT_EQ(io.err(), "");
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "main");
  EXPECT_EQ(sent[0].event, "backend-ready");
  const std::string url = *state.url.lock();
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload), url);
  // This is checked both parsed and byte for byte, so the payload has no extra whitespace or
  // wrapping object.
  EXPECT_EQ(sent[0].payload, "\"" + url + "\"");
  EXPECT_EQ(failed.text(), std::nullopt);
  // The backend is always reached on the loopback address over plain HTTP.
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  auto child = state.child.lock();
  ASSERT_TRUE(*child);
  EXPECT_TRUE(test::process_alive((*child)->pid()));
}

TEST_F(StartThreadTest, FailureKeepsThenSendsTheWholeLauncherTextAndStoresNoBackend) {
  // emit fails here, yet stderr holds only the start failure line, so a failed backend-error emit
  // adds no log line of its own.
  emit_answer = util::err("no window");  // dropped without a word
  std::vector<std::string> err;
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(dir / "empty"), recorder(), failed);
    io.restore();
    err = io.err_lines();
  }
  // Only the third attempt's reason follows the attempt count, even though all three attempts
  // failed.
  const std::string text =
      "failed to start backend after 3 attempts. attempt 3: failed to spawn sidecar backend: No "
      "such file or directory (os error 2)";
  EXPECT_EQ(err, std::vector<std::string>{"[sidecar] failed to start backend: " + text});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "main");
  EXPECT_EQ(sent[0].event, "backend-error");
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload), text);
  // Kept before it was sent, for a start page that listens only later.
  EXPECT_EQ(sent[0].kept, text);
  // The failure text stays in failed after the event, for a listener that comes later.
  EXPECT_EQ(failed.text(), text);
  // On failure the url stays empty and no child is stored.
  EXPECT_EQ(*state.url.lock(), "");
  EXPECT_FALSE(*state.child.lock());
}

// Both address and child stay stored although the ready event could not be delivered. Only one
// line reports the emit error.
TEST_F(StartThreadTest, AFailedReadyEventIsLoggedAndTheStateStays) {
  emit_answer = util::err("no window");
  std::vector<std::string> err;
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(test::fixture_dir("healthy")), recorder(), failed);
    io.restore();
    err = io.err_lines();
  }
  EXPECT_EQ(err, std::vector<std::string>{"[sidecar] emit backend-ready failed: no window"});
  EXPECT_NE(*state.url.lock(), "");
  EXPECT_TRUE(*state.child.lock());
}

// With the url lock poisoned, the thread cannot store the address. It must then end the backend it
// started and send no event.
TEST_F(StartThreadTest, APoisonedUrlLockStopsTheThreadWithoutAnEventAndEndsTheBackend) {
  poison(state.url);
  test::TempDir fixture_log;
  // VZ_FIXTURE_LOG makes the fixture backend log lines such as "start <pid> backend", which is how
  // the test learns the pid that was never stored.
  test::ScopedEnv log("VZ_FIXTURE_LOG", (fixture_log / "log").string());
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(test::fixture_dir("healthy")), recorder(), failed);
    io.restore();
    // At most the relay's line about the end of the backend, nothing of the start thread.
    for (const auto& l : io.err_lines()) {
      // The only stderr allowed is the relay's report that the killed backend ended.
      EXPECT_EQ(l.rfind("[sidecar] backend terminated: ", 0), 0u) << l;
    }
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(*state.child.lock());
  const auto pid = test::logged_pid(test::read_file(fixture_log / "log"), "start", "backend");
  ASSERT_TRUE(pid);
  EXPECT_FALSE(test::process_alive(*pid));
}

// Here the url is stored first and the poisoned child lock stops the thread afterwards. The
// backend keeps running because nothing holds it.
TEST_F(StartThreadTest, APoisonedChildLockStopsTheThreadWithoutAnEventAfterTheAddress) {
  poison(state.child);
  test::TempDir fixture_log;
  test::ScopedEnv log("VZ_FIXTURE_LOG", (fixture_log / "log").string());
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(test::fixture_dir("healthy")), recorder(), failed);
    io.restore();
    EXPECT_EQ(io.err(), "");
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(*state.url.lock(), "");
  const auto pid = test::logged_pid(test::read_file(fixture_log / "log"), "start", "backend");
  ASSERT_TRUE(pid);
  // It serves the stored address; the close marker at exit ends it.
  EXPECT_TRUE(test::process_alive(*pid));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

// The real launcher, except that its spawn fails in a way nobody planned for.
struct ThrowingLauncher : platform::ChildLauncher {
  // resolve delegates to the real launcher so the program is found, and only spawn throws.
  std::unique_ptr<platform::ChildLauncher> real = platform::system_child_launcher();
  util::Result<std::filesystem::path> resolve(std::string_view name,
                                              const std::filesystem::path& folder) override {
    return real->resolve(name, folder);
  }
  util::Result<platform::Spawned> spawn(const platform::Command&) override {
    throw std::runtime_error("out of luck");
  }
};

// An unreadable lock must not stop a start, and an exception inside an attempt must still end in
// backend-error rather than in no event.
TEST_F(StartThreadTest, WhateverFailsTheThreadEndsWithOneOfTheTwoEvents) {
  // A folder where server.lock is expected is an unreadable lock: the start goes on.
  std::filesystem::create_directories(dir / "data" / "server.lock");
  {
    test::CapturedStreams io;
    start_backend_thread(env_for(test::fixture_dir("healthy")), recorder(), failed);
    io.restore();
    EXPECT_EQ(io.err(), "");
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "backend-ready");
  // This ends the first backend and its heartbeat, because the second start reuses the same state.
  TearDown();
  sent.clear();

  // A failure inside an attempt is that attempt's failure, and the start ends in "backend-error".
  ThrowingLauncher throwing;
  auto env = env_for(test::fixture_dir("healthy"));
  // Built like env with the same paths, but with the throwing launcher in place of the real one.
  sidecar::LaunchEnv env2{.app_data_dir = env.app_data_dir,
                          .state = &state,
                          .launcher = throwing,
                          .processes = *table,
                          .runtime = runtime,
                          .program_dir = env.program_dir};
  std::vector<std::string> err;
  {
    test::CapturedStreams io;
    start_backend_thread(std::move(env2), recorder(), failed);
    io.restore();
    err = io.err_lines();
  }
  // The exception's what() text becomes the reason given for attempt 3.
  const std::string text = "failed to start backend after 3 attempts. attempt 3: out of luck";
  // The first backend's watcher may still report its end here; the start's own line is the one.
  std::erase_if(err,
                [](const std::string& l) { return l.starts_with("[sidecar] backend terminated"); });
  EXPECT_EQ(err, std::vector<std::string>{"[sidecar] failed to start backend: " + text});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "backend-error");
  EXPECT_EQ(nlohmann::json::parse(sent[0].payload), text);
  EXPECT_EQ(failed.text(), text);
}

}  // namespace
}  // namespace vz::app
