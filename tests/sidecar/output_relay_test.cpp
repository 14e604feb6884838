// The relay of the backend's output and the end of a backend, fed by hand through the channel.
#include "sidecar/output_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "support.h"

namespace vz::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(TerminationLine, WritesEachOptionalNumberAsSomeOrNone) {
  struct Case {
    platform::Terminated t;
    const char* want;
  } cases[] = {
      {{1, std::nullopt}, "[sidecar] backend terminated: code=Some(1), signal=None"},
      {{std::nullopt, 9}, "[sidecar] backend terminated: code=None, signal=Some(9)"},
      {{-1, std::nullopt}, "[sidecar] backend terminated: code=Some(-1), signal=None"},
      {{std::nullopt, std::nullopt}, "[sidecar] backend terminated: code=None, signal=None"},
  };
  for (const auto& c : cases)
    EXPECT_EQ("[sidecar] " + termination_text(c.t), c.want);
}

TEST(WatchBackendEvents, RelaysEachStreamWithItsPrefixAndStopsReadingAtTheEnd) {
  auto events = std::make_shared<platform::ChildEvents>();
  auto exited = std::make_shared<std::atomic<bool>>(false);
  events->push(platform::StdoutLine{"ready \xff\xfe!"});
  events->push(platform::StderrLine{"warn: \xc3"});
  events->push(platform::StdoutLine{""});
  events->push(platform::Terminated{1, std::nullopt});
  events->push(platform::StdoutLine{"after the end"});

  test::CapturedStreams io;
  watch_backend_events(events, exited);
  io.restore();
  EXPECT_TRUE(exited->load());
  EXPECT_EQ(io.out(), "[backend stdout] ready \uFFFD\uFFFD!\n[backend stdout] \n");
  EXPECT_EQ(io.err(),
            "[backend stderr] warn: \uFFFD\n"
            "[sidecar] backend terminated: code=Some(1), signal=None\n");
  EXPECT_EQ(events->pending(), 1u);
}

TEST(WatchBackendEvents, AnErrorEndsTheWatchAndAClosedChannelLeavesTheFlagAlone) {
  {
    auto events = std::make_shared<platform::ChildEvents>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    events->push(platform::ChildError{"pipe broke"});
    test::CapturedStreams io;
    watch_backend_events(events, exited);
    io.restore();
    EXPECT_TRUE(exited->load());
    EXPECT_EQ(io.err(), "[sidecar] backend error: pipe broke\n");
  }
  {
    auto events = std::make_shared<platform::ChildEvents>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    events->push(platform::StdoutLine{"last words"});
    events->close();
    test::CapturedStreams io;
    watch_backend_events(events, exited);
    io.restore();
    EXPECT_FALSE(exited->load());
    EXPECT_EQ(io.out(), "[backend stdout] last words\n");
    EXPECT_EQ(io.err(), "");
  }
}

// The shell's standard output and error pointed at something nobody reads: a FIFO held open but
// never read (a stuck log reader), a terminal whose output is suspended (a paused terminal).
struct Unread {
  int write_end = -1;  // what the shell's streams get
  int read_end = -1;   // never read until the test drains it
};

Unread unread_fifo(const std::filesystem::path& dir) {
  const auto path = dir / "out.fifo";
  if (::mkfifo(path.c_str(), 0600) != 0) return {};
  const int rw = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  return {::open(path.c_str(), O_WRONLY), rw};
}

Unread unread_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  const int slave = ::open(::ptsname(master), O_WRONLY | O_NOCTTY);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::tcflow(slave, TCOOFF);
  return {slave, master};
}

TEST(WatchBackendEvents, WithNobodyReadingTheShellsOutputTheRelayGoesOnAndLosesWholeLines) {
  test::TempDir dir;
  const std::string text(1000, 'x');
  constexpr int kLines = 5000;  // 5 MB, far more than a pipe or a terminal holds
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "FIFO");
    std::filesystem::remove(dir / "out.fifo");
    const Unread target = terminal ? unread_terminal() : unread_fifo(dir.path());
    ASSERT_GE(target.write_end, 0);
    ASSERT_GE(target.read_end, 0);
    auto events = std::make_shared<platform::ChildEvents>();
    auto exited = std::make_shared<std::atomic<bool>>(false);
    std::thread backend([&] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2)
          events->push(platform::StderrLine{text});
        else
          events->push(platform::StdoutLine{text});
      }
      events->push(platform::Terminated{0, std::nullopt});
    });

    // Nothing may be checked while the streams are redirected: the test's own output goes there.
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(target.write_end, 1);
    ::dup2(target.write_end, 2);
    auto relay = std::async(std::launch::async, [&] { watch_backend_events(events, exited); });
    const bool returned = relay.wait_for(30s) == std::future_status::ready;
    std::string seen;
    char buf[65536];
    if (!returned) {
      // Reads until the relay is through, so that the test can fail.
      if (terminal) ::tcflow(target.write_end, TCOON);
      while (relay.wait_for(1ms) != std::future_status::ready) {
        while (::read(target.read_end, buf, sizeof buf) > 0) {
        }
      }
    }
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    backend.join();
    if (terminal) ::tcflow(target.write_end, TCOON);
    for (ssize_t n; (n = ::read(target.read_end, buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<std::size_t>(n));
    ::close(target.write_end);
    ::close(target.read_end);

    ASSERT_TRUE(returned) << "the relay blocked on the unread stream";
    EXPECT_TRUE(exited->load());
    // A suspended terminal takes nothing; a pipe takes what fits, each line whole or not at all.
    const auto lines = test::lines_of(seen);
    if (!terminal) {
      EXPECT_GT(lines.size(), 0u);
      EXPECT_LT(lines.size(), static_cast<std::size_t>(kLines));
      for (const auto& l : lines) {
        EXPECT_TRUE(l == "[backend stdout] " + text || l == "[backend stderr] " + text)
            << l.substr(0, 40);
      }
    }
  }
}

}  // namespace
}  // namespace vz::sidecar
