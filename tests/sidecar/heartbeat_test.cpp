// The heartbeat file, its thread and the close marker, on real files.
#include "sidecar/heartbeat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "platform/process_table.h"
#include "sidecar/backend_state.h"
#include "support.h"

namespace vz::sidecar {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string kPid = std::to_string(platform::current_process_id());

TEST(HeartbeatContent, IsMillisecondsBlankPidAndZeroBeforeTheEpoch) {
  EXPECT_EQ(heartbeat_content(1700000000123, 42), "1700000000123 42");
  EXPECT_EQ(heartbeat_content(0, 7), "0 7");
  EXPECT_EQ(heartbeat_content(-1, 7), "0 7");

  const auto before_1970 = system_clock::time_point(-1500ms);
  EXPECT_EQ(heartbeat_content(unix_millis(before_1970), 9), "0 9");
  EXPECT_EQ(subsec_nanos(before_1970), 0u);

  const auto t = system_clock::time_point(std::chrono::seconds(1700000000) + 987654321ns);
  EXPECT_EQ(unix_millis(t), 1700000000987);  // truncated, not rounded
  EXPECT_EQ(subsec_nanos(t), 987654321u);
}

TEST(HeartbeatFiles, NamesOfTheFileAndItsSiblings) {
  EXPECT_EQ(heartbeat_file_name(4242, 0), "heartbeat-4242-0.hb");
  EXPECT_EQ(heartbeat_file_name(1, 999999999), "heartbeat-1-999999999.hb");
  const std::filesystem::path hb = "/run/x/heartbeat-1-2.hb";
  EXPECT_EQ(heartbeat_temp_path(hb), "/run/x/heartbeat-1-2.tmp");
  EXPECT_EQ(close_marker_path(hb), "/run/x/heartbeat-1-2.closed");

  // The shell's id, as the backend reads it back from the name or the content.
  EXPECT_EQ(heartbeat_file_pid(heartbeat_file_name(4242, 0)), 4242u);
  EXPECT_EQ(heartbeat_file_pid("heartbeat-4294967295-999999999.hb"), 4294967295u);
  for (const char* other :
       {"heartbeat-4242.hb", "heartbeat--1.hb", "heartbeat-42-1.tmp", "heartbeat-042-1.hb",
        "heartbeat-4294967296-1.hb", "heartbeat-+4-1.hb", "heartbeat-4-x.hb", "beat-4-1.hb"}) {
    EXPECT_EQ(heartbeat_file_pid(other), std::nullopt) << other;
  }
  EXPECT_EQ(heartbeat_content_pid(heartbeat_content(1700000000123, 42)), 42u);
  EXPECT_EQ(heartbeat_content_pid("0 7"), 7u);
  for (const char* other : {"", "1700000000123", "1700000000123 ", "x 42", "1 42\n", "1  42"}) {
    EXPECT_EQ(heartbeat_content_pid(other), std::nullopt) << other;
  }
}

ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(TouchHeartbeat, CreatesAMissingFolderThenReplacesTheFileThroughTheTemporary) {
  test::TempDir dir;
  const auto hb = dir / "a" / "b" / "run" / "heartbeat-1-2.hb";
  ASSERT_TRUE(touch_heartbeat(hb).ok());
  const std::regex content("[0-9]{13} " + kPid);
  EXPECT_TRUE(std::regex_match(test::read_file(hb), content)) << test::read_file(hb);
  EXPECT_FALSE(std::filesystem::exists(heartbeat_temp_path(hb)));

  // The later touch renames a new file over the old one: another inode, no temporary left.
  const auto first = inode(hb);
  ASSERT_TRUE(touch_heartbeat(hb).ok());
  EXPECT_NE(inode(hb), first);
  EXPECT_TRUE(std::regex_match(test::read_file(hb), content));
  EXPECT_FALSE(std::filesystem::exists(heartbeat_temp_path(hb)));
}

TEST(TouchHeartbeat, FailsWithTheErrorOfTheRenameWhenTheFileCannotBeWritten) {
  test::TempDir dir;
  // A heartbeat "file" that is a folder with something in it: neither the rename nor the direct
  // write can replace it, even for root.
  const auto hb = dir / "heartbeat-1-2.hb";
  std::filesystem::create_directories(hb / "inside");
  const auto st = touch_heartbeat(hb);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(heartbeat_temp_path(hb)));
}

TEST(TouchHeartbeat, NeverWritesThroughALinkAtItsNamesAndMakesItsFolderPrivate) {
  test::TempDir dir;
  const auto hb = dir / "run" / "heartbeat-1-2.hb";
  const auto victim = dir / "victim";
  test::write_file(victim, "the user's own file");
  // Planted at the temporary's name, at the file's own name, and at both; each also dangling.
  const struct {
    const char* what;
    bool at_temp, at_file;
  } cases[] = {{"the temporary", true, false}, {"the file", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "run");
    ASSERT_TRUE(touch_heartbeat(hb).ok());
    EXPECT_EQ(std::filesystem::status(dir / "run").permissions() & std::filesystem::perms::mask,
              std::filesystem::perms::owner_all);
    for (const auto& target : {victim, dir / "missing"}) {
      std::filesystem::remove(hb);
      if (c.at_temp) std::filesystem::create_symlink(target, heartbeat_temp_path(hb));
      if (c.at_file) std::filesystem::create_symlink(target, hb);
      ASSERT_TRUE(touch_heartbeat(hb).ok()) << target;
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(hb)));
      EXPECT_FALSE(
          std::filesystem::exists(std::filesystem::symlink_status(heartbeat_temp_path(hb))));
      EXPECT_EQ(test::read_file(victim), "the user's own file");
      EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    }
  }
}

TEST(HeartbeatLoop, LogsOneFailureLinePerTickAndEndsSoonAfterStop) {
  test::TempDir dir;
  const auto hb = dir / "heartbeat-1-2.hb";
  std::filesystem::create_directories(hb / "inside");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::string> lines;
  {
    test::CapturedStreams io;
    std::thread t([&] { heartbeat_loop(hb, stop, 100ms); });
    // Ten ticks' worth: a loaded machine may delay some, never make them more than one a tick.
    std::this_thread::sleep_for(1000ms);
    stop->store(true);
    const auto stopped = std::chrono::steady_clock::now();
    t.join();
    io.restore();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    lines = io.err_lines();
    EXPECT_EQ(io.out(), "");
  }
  ASSERT_GE(lines.size(), 3u);
  ASSERT_LE(lines.size(), 10u);
  for (const auto& l : lines) {
    EXPECT_EQ(l, "[heartbeat] touch failed (retry next tick): Is a directory (os error 21)");
  }
}

TEST(HeartbeatLoop, RecreatesAFolderDeletedWhileItRuns) {
  test::TempDir dir;
  const auto hb = dir / "run" / "heartbeat-1-2.hb";
  ASSERT_TRUE(touch_heartbeat(hb).ok());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] { heartbeat_loop(hb, stop, 50ms); });
  // The loop may write into the folder while it is being removed (a folder that is not empty
  // then): remove it again until it has gone once, and never leave by an exception with the
  // loop's thread still joinable.
  std::error_code ec;
  for (int i = 0; i < 100; ++i) {
    std::filesystem::remove_all(dir / "run", ec);
    if (!ec) break;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(hb); }, 2s));
  stop->store(true);
  t.join();
}

TEST(HeartbeatLoop, FirstTouchComesOneIntervalAfterTheStart) {
  test::TempDir dir;
  const auto hb = dir / "heartbeat-1-2.hb";
  test::write_file(hb, "launcher's touch");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  std::thread([hb, stop] { heartbeat_loop(hb, stop); }).detach();
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(hb) != "launcher's touch"; }, 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  stop->store(true);
}

TEST(HeartbeatLoop, AfterASuspendTheTickThatFellDueComesWithinASecond) {
  // A suspend as the loop sees it: the clock that counts it moves on by 30 s, while the steady
  // clock that its waits run on stood still.
  test::TempDir dir;
  const auto hb = dir / "heartbeat-1-2.hb";
  test::write_file(hb, "launcher's touch");
  std::atomic<std::int64_t> suspended_ns{0};
  const HeartbeatClock clock = [&] {
    return std::chrono::steady_clock::now().time_since_epoch() +
           std::chrono::nanoseconds(suspended_ns.load());
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([&](std::stop_token token) {
    heartbeat_loop(hb, stop, kHeartbeatInterval, std::move(token), clock);
  });
  std::this_thread::sleep_for(300ms);
  const auto resumed = std::chrono::steady_clock::now();
  suspended_ns += std::chrono::nanoseconds(30s).count();
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(hb) != "launcher's touch"; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 1500ms);
  stop->store(true);
}

struct StopFixture : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path hb = dir / "run" / "heartbeat-7-8.hb";
  BackendState state;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  void SetUp() override {
    ASSERT_TRUE(touch_heartbeat(hb).ok());
    *state.heartbeat.lock() = HeartbeatHandle{hb, stop};
  }
};

TEST_F(StopFixture, LeavesTheCloseMarkerInPlaceOfTheFileAndASecondCallDoesNothing) {
  test::CapturedStreams io;
  stop_heartbeat(state);
  io.restore();
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(std::filesystem::exists(hb));
  EXPECT_EQ(test::read_file(dir / "run" / "heartbeat-7-8.closed"), "normal_close");
  EXPECT_FALSE(state.heartbeat.lock()->has_value());

  std::filesystem::remove(dir / "run" / "heartbeat-7-8.closed");
  stop_heartbeat(state);
  EXPECT_FALSE(std::filesystem::exists(dir / "run" / "heartbeat-7-8.closed"));
  EXPECT_EQ(io.out() + io.err(), "");
}

TEST_F(StopFixture, WithoutAHandleOrWithAPoisonedLockNothingHappens) {
  BackendState empty;
  try {
    auto g = state.heartbeat.lock();
    throw std::runtime_error("holder died");
  } catch (const std::runtime_error&) {
  }
  test::CapturedStreams io;
  stop_heartbeat(empty);
  stop_heartbeat(state);
  io.restore();
  EXPECT_FALSE(stop->load());
  EXPECT_TRUE(std::filesystem::exists(hb));
  EXPECT_FALSE(std::filesystem::exists(close_marker_path(hb)));
  EXPECT_EQ(io.out() + io.err(), "");
}

TEST_F(StopFixture, FailuresOfTheMarkerAndOfTheRemovalAreLoggedAndPassedOver) {
  std::filesystem::create_directories(close_marker_path(hb) / "inside");
  std::filesystem::remove(hb);
  std::filesystem::create_directories(hb / "inside");
  test::CapturedStreams io;
  stop_heartbeat(state);
  io.restore();
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(io.err_lines(),
            (std::vector<std::string>{
                "[heartbeat] close marker failed (ignored): Is a directory (os error 21)",
                "[heartbeat] remove failed (ignored): Directory not empty (os error 39)"}));
  EXPECT_EQ(io.out(), "");
}

TEST_F(StopFixture, AFileAlreadyGoneIsNotAFailure) {
  std::filesystem::remove(hb);
  test::CapturedStreams io;
  stop_heartbeat(state);
  io.restore();
  EXPECT_EQ(test::read_file(close_marker_path(hb)), "normal_close");
  EXPECT_EQ(io.err(), "");
}

TEST(StopHeartbeat, ATouchUnderWayEndsBeforeTheMarkerIsWritten) {
  // A thread that touches without a pause is nearly always in the middle of a touch when the stop
  // comes: one that outlived the stop would put the heartbeat file back beside the marker.
  test::TempDir dir;
  const auto hb = dir / "heartbeat-1-2.hb";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    BackendState state;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    *state.heartbeat.lock() =
        HeartbeatHandle{hb, stop, std::jthread([hb, stop](std::stop_token token) {
                          heartbeat_loop(hb, stop, std::chrono::milliseconds(0), std::move(token));
                        })};
    std::this_thread::sleep_for(2ms);
    stop_heartbeat(state);
    ASSERT_FALSE(std::filesystem::exists(hb));
    ASSERT_EQ(test::read_file(close_marker_path(hb)), "normal_close");
    std::filesystem::remove(close_marker_path(hb));
  }
}

// The backend is told the heartbeat's path, so a FIFO may wait at any of the three names, with
// or without a reader: neither the touch nor the stop waits on it, and only regular files are
// written.
TEST(HeartbeatPaths, AFifoAtAnyOfThemIsNeverWaitedOn) {
  struct Case {
    const char* ext;
    bool reader;
    std::vector<std::string> err;  // of the touch and the stop
  } cases[] = {
      {".tmp", false, {}},  // the touch takes the direct road, which removes the temporary
      {".tmp", true, {}},
      {".hb", false, {}},  // the rename replaces it
      {".closed",
       false,
       {"[heartbeat] close marker failed (ignored): No such device or address (os error 6)"}},
      {".closed", true, {"[heartbeat] close marker failed (ignored): not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + (c.reader ? " with a reader" : ""));
    test::TempDir dir;
    const auto hb = dir / "heartbeat-1-2.hb";
    auto fifo = hb;
    fifo.replace_extension(c.ext);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    BackendState state;
    *state.heartbeat.lock() = HeartbeatHandle{hb, std::make_shared<std::atomic<bool>>(false)};

    test::CapturedStreams io;
    auto run = std::async(std::launch::async, [&] {
      const auto touched = touch_heartbeat(hb);
      stop_heartbeat(state);
      return touched;
    });
    const bool returned = run.wait_for(10s) == std::future_status::ready;
    if (!returned) {
      // Lets an open that waits for the other end go, so that the test can fail.
      const int other = ::open(fifo.c_str(), O_RDWR);
      run.wait();
      ::close(other);
    }
    io.restore();
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(returned) << "waited on the FIFO";
    EXPECT_TRUE(run.get().ok());
    EXPECT_EQ(io.err_lines(), c.err);
    EXPECT_FALSE(std::filesystem::exists(hb));
    if (std::string(c.ext) != ".closed") {
      EXPECT_FALSE(std::filesystem::exists(heartbeat_temp_path(hb)));
      EXPECT_EQ(test::read_file(close_marker_path(hb)), "normal_close");
    } else {
      EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    }
  }
}

}  // namespace
}  // namespace vz::sidecar
