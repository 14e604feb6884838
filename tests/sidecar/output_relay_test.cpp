// The relay of the backend's output and the end of a backend, fed by hand through the channel.
#include "sidecar/output_relay.h"

#include <gtest/gtest.h>

#include "support.h"

namespace vz::sidecar {
namespace {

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

}  // namespace
}  // namespace vz::sidecar
