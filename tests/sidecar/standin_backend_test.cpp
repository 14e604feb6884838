// Our stand-in `vovezaraza-server`: the contract the shell relies on, through real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <variant>

#include "platform/child_launcher.h"
#include "platform/loopback_tcp.h"
#include "platform/process_table.h"
#include "sidecar/health_probe.h"
#include "sidecar/heartbeat.h"
#include "support.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// A process that stands for the shell whose heartbeat the backend watches: it does nothing until it
// is killed.
struct StandInShell {
  // fork runs as the member is initialised, before the constructor body. The child never leaves
  // the body and sleeps in pause until a signal ends it; the parent keeps the child's pid.
  pid_t pid = ::fork();
  StandInShell() {
    if (pid == 0) {
      for (;;)
        ::pause();
    }
  }
  // Killed, and left a zombie until the end of the test, as a shell whose parent has not yet
  // looked: gone all the same.
  void kill() const { ::kill(pid, SIGKILL); }
  // Kills again and reaps, which also clears the zombie left by an earlier kill.
  ~StandInShell() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Backend {
  // Declared before hb, whose initialiser builds a path inside this folder; members are
  // initialised in declaration order.
  test::TempDir dir;
  // Chosen free at start, then handed to the backend as PORT.
  std::uint16_t port = 0;
  platform::Spawned spawned;
  // Named after this test's own process unless a test names another shell.
  std::filesystem::path hb =
      dir / "run" / sidecar::heartbeat_file_name(platform::current_process_id(), 2);

  // Starts the backend and waits for its health answer. `heartbeat`: give it a heartbeat file.
  void start(bool heartbeat, std::chrono::milliseconds stale_after = 15s) {
    port = *platform::free_loopback_port();
    // The stale limit is passed in milliseconds, so the default of 15 s becomes "15000".
    std::vector<std::pair<std::string, std::string>> env{
        {"PORT", std::to_string(port)},
        {"VORNADELL_DATA_DIR", (dir / "data").string()},
        {"VOVEZARAZA_HEARTBEAT_STALE_MS", std::to_string(stale_after.count())}};
    if (heartbeat) {
      // The heartbeat file is written before the spawn, so it exists, freshly touched, when the
      // backend starts.
      ASSERT_TRUE(sidecar::touch_heartbeat(hb).ok());
      env.push_back({"VOVEZARAZA_HEARTBEAT", hb.string()});
    }
    auto s = platform::system_child_launcher()->spawn({test::standin_backend(), env});
    ASSERT_TRUE(s.ok()) << s.error();
    spawned = std::move(*s);
    // start returns only after a health probe succeeds, within wait_until's default of 10 s.
    ASSERT_TRUE(test::wait_until([&] { return sidecar::probe_health(port); }));
  }
  ~Backend() {
    // Ends a backend that is still running when a test leaves early. The answer is ignored, since
    // the backend may already be gone.
    if (spawned.child) (void)spawned.child->kill();
  }
  void name_shell(pid_t pid) {
    hb = dir / "run" / sidecar::heartbeat_file_name(static_cast<std::uint32_t>(pid), 2);
  }
  bool alive() const { return test::process_alive(spawned.child->pid()); }
  // Waits for the end of the backend; its exit code, or nothing when it runs on after `limit`.
  std::optional<platform::Terminated> wait_end(std::chrono::milliseconds limit,
                                               std::vector<std::string>* out = nullptr) {
    // Written by the reader thread and read only after the join.
    std::optional<platform::Terminated> end;
    // Drains events until the channel closes, keeping stdout lines when `out` is given and keeping
    // the last Terminated event.
    std::thread reader([&] {
      while (auto e = spawned.events->recv()) {
        if (auto* line = std::get_if<platform::StdoutLine>(&*e); line && out) {
          out->push_back(line->bytes);
        }
        if (auto* t = std::get_if<platform::Terminated>(&*e)) end = *t;
      }
    });
    // Polls /proc, so a zombie backend already counts as ended.
    const bool ended =
        test::wait_until([&] { return !test::process_alive(spawned.child->pid()); }, limit);
    // A backend still running is killed, so its channel closes and the join below returns.
    if (!ended) (void)spawned.child->kill();
    reader.join();
    // Still nothing when the limit passed, even if the end caused by the kill was recorded.
    if (!ended) return std::nullopt;
    return end;
  }
};

TEST(StandInBackend, AnswersTheShellsHandWrittenProbeAndClosesAndRecordsItsPid) {
  Backend b;
  b.start(false);
  // A raw connection rather than httplib, so the exact reply to the shell's own request is checked
  // as written.
  auto conn = platform::TcpStream::connect_loopback(b.port, 800ms);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->set_read_timeout(1s).ok());
  ASSERT_TRUE(conn->write_all(sidecar::health_request(b.port)).ok());
  // Reads until the backend closes, within a 10 s deadline.
  auto response = conn->read_to_end(
      1024, 1 << 20,
      std::chrono::steady_clock::now() + 10s);  // ends only because the backend closes
  ASSERT_TRUE(response.ok()) << response.error();
  // rfind at position 0 tests that the reply starts with this status line.
  EXPECT_EQ(response->rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(response->ends_with("\r\n\r\n{\"status\":\"ok\"}")) << *response;

  // server.lock holds the backend's pid as plain decimal text.
  EXPECT_EQ(test::read_file(b.dir / "data" / "server.lock"),
            std::to_string(b.spawned.child->pid()));
  std::vector<std::string> out;
  (void)b.spawned.child->kill();
  b.wait_end(2s, &out);
  // At least two health lines: one for the successful poll in start and one for the raw probe
  // above.
  EXPECT_GE(test::count_prefix(out, "[vovezaraza-server] GET /api/health 200"), 2u);
}

TEST(StandInBackend, AnswersCorsOnlyForTheShellsOrigin) {
  Backend b;
  b.start(false);
  httplib::Client http("127.0.0.1", b.port);
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"vovezaraza://localhost", true},
      {"http://127.0.0.1:8720", false},
      {"vovezaraza://localhost.evil", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // An empty origin means no Origin header is sent at all.
    if (*c.origin) h.emplace("Origin", c.origin);
    auto get = http.Get("/api/health", h);
    ASSERT_TRUE(get) << c.origin;
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"),
              c.allowed ? "vovezaraza://localhost" : "")
        << c.origin;

    // h keeps its Origin, so the preflight carries the same origin plus the request method and
    // headers.
    h.emplace("Access-Control-Request-Method", "POST");
    h.emplace("Access-Control-Request-Headers", "content-type,x-trace");
    auto pre = http.Options("/api/metrics/event", h);
    ASSERT_TRUE(pre) << c.origin;
    // A preflight answers 204 whether or not the origin is allowed; only the headers differ.
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"),
              c.allowed ? "vovezaraza://localhost" : "")
        << c.origin;
    // An allowed preflight echoes the requested header list unchanged.
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"),
              c.allowed ? "content-type,x-trace" : "")
        << c.origin;
    EXPECT_EQ(pre->has_header("Access-Control-Allow-Methods"), c.allowed) << c.origin;
  }
}

TEST(StandInBackend, AppendsEachUsageEventAsALine) {
  Backend b;
  b.start(false);
  httplib::Client http("127.0.0.1", b.port);
  // Sent with the shell's Origin. The bad bodies below go without one and still get 400.
  const httplib::Headers shell{{"Origin", "vovezaraza://localhost"}};
  auto one = http.Post("/api/metrics/event", shell,
                       R"({"event":"update_banner_shown","v":"1.2.3"})", "application/json");
  auto two =
      http.Post("/api/metrics/event", shell, R"({"event":"update_clicked"})", "application/json");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(two->status, 200);
  EXPECT_EQ(one->get_header_value("Access-Control-Allow-Origin"), "vovezaraza://localhost");
  // Text that is not JSON, a JSON array, an object without "event" and an empty "event" are each
  // refused with 400.
  for (const char* bad : {"not json", "[1,2]", R"({"no_event":1})", R"({"event":""})"}) {
    auto r = http.Post("/api/metrics/event", bad, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  // The file holds only the two accepted bodies, as sent, in order and newline-terminated; no
  // refused body is written.
  EXPECT_EQ(
      test::read_file(b.dir / "data" / "metrics-events.log"),
      "{\"event\":\"update_banner_shown\",\"v\":\"1.2.3\"}\n{\"event\":\"update_clicked\"}\n");
}

TEST(StandInBackend, EndsItselfWhenTheCloseMarkerAppears) {
  Backend b;
  b.start(true);
  // The marker sits beside the heartbeat file at close_marker_path. Writing "normal_close" there
  // ends the backend with code 0 and one log line.
  test::write_file(sidecar::close_marker_path(b.hb), "normal_close");
  std::vector<std::string> out;
  const auto end = b.wait_end(3s, &out);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(test::count_prefix(out, "[vovezaraza-server] the shell closed normally, stopping"), 1u);
}

TEST(StandInBackend, AMarkerOfAnotherUserDoesNotStopIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  Backend b;
  // A 60 s stale limit keeps the heartbeat from ending the backend during this test.
  b.start(true, 60s);
  const auto marker = sidecar::close_marker_path(b.hb);
  test::write_file(marker, "normal_close");
  // Hands the marker to uid and gid 65534, so its owner is no longer the user that wrote it and
  // runs the test. Only root can make this chown.
  ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
  // Time for the backend to see the marker and keep running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(b.alive());
  EXPECT_TRUE(sidecar::probe_health(b.port));
  // The shell's own marker still does.
  std::filesystem::remove(marker);
  // A new file, written by the test's own user and so owned like the backend's.
  test::write_file(marker, "normal_close");
  const auto end = b.wait_end(3s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
}

TEST(StandInBackend, EndsItselfWhenTheHeartbeatGoesStaleAndNotWhileItIsFresh) {
  Backend b;
  // Stale after 1.5 s. The ten rewrites below keep the backend alive for 2 s, longer than that
  // limit.
  b.start(true, 1500ms);
  // Fresh for 2 s: rewritten every 200 ms.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(sidecar::touch_heartbeat(b.hb).ok());
  }
  EXPECT_TRUE(sidecar::probe_health(b.port));
  const auto stopped = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  const auto end = b.wait_end(5s, &out);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  // After the last rewrite it lasts at least 1 s; this bound sits below the 1.5 s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(test::count_prefix(out, "[vovezaraza-server] the shell's heartbeat is stale"), 1u);
}

TEST(StandInBackend, EndsItselfSoonAfterTheShellsProcessEndsWhateverItsHeartbeat) {
  // The 60 s limit below rules out a stale heartbeat as the cause, so only the shell's end can
  // stop the backend.
  StandInShell shell;
  // Declared after the shell, b is destroyed first, so the backend is killed before the shell is
  // reaped.
  Backend b;
  b.name_shell(shell.pid);
  b.start(true, 60s);
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(b.alive());
  // The shell becomes a zombie that is not reaped until its destructor runs, yet the backend must
  // treat it as gone.
  shell.kill();
  const auto killed = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  const auto end = b.wait_end(5s, &out);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  // The backend must stop within 2 s of the kill.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  EXPECT_EQ(
      test::count_prefix(out, "[vovezaraza-server] the shell (pid " + std::to_string(shell.pid) +
                                  ") is no longer running, stopping"),
      1u);
}

// Time in which nothing could beat is no sign of a hung shell: while the backend itself is stopped
// (its own time awake does not go on) and while the shell is stopped. A shell that runs and does
// not beat is stale after the limit.
TEST(StandInBackend, CountsOnlyItsOwnTimeAwakeWhileTheShellRuns) {
  StandInShell shell;
  Backend b;
  b.name_shell(shell.pid);
  // Stale after 1 s of counted time.
  b.start(true, 1000ms);
  const auto backend = static_cast<pid_t>(b.spawned.child->pid());

  ::kill(backend, SIGSTOP);
  // After SIGCONT the backend gets 200 ms, a fresh touch and 300 ms more. That is about 500 ms of
  // counted time, below the 1 s limit, only if the 2.5 s stop is not counted.
  std::this_thread::sleep_for(2500ms);
  ::kill(backend, SIGCONT);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(sidecar::touch_heartbeat(b.hb).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b.alive()) << "ended after a stop of its own";

  ASSERT_TRUE(sidecar::touch_heartbeat(b.hb).ok());
  ::kill(shell.pid, SIGSTOP);
  // The shell stays stopped for 2.5 s right after a fresh touch, well past the 1 s limit.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(b.alive()) << "ended while the shell was stopped";
  ::kill(shell.pid, SIGCONT);

  // From here the shell runs and never touches the file again, so counted time leads to stale.
  const auto resumed = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  const auto end = b.wait_end(5s, &out);
  ASSERT_TRUE(end);
  // At least 500 ms after the resume, half of the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 500ms);
  EXPECT_EQ(test::count_prefix(out, "[vovezaraza-server] the shell's heartbeat is stale"), 1u);
}

TEST(StandInBackend, WithoutAHeartbeatItJustRuns) {
  Backend b;
  // With no heartbeat file, even a 100 ms stale limit, waited six times over, does not end the
  // backend.
  b.start(false, 100ms);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(sidecar::probe_health(b.port));
}

}  // namespace
}  // namespace vz
