/*
 * Tests for start-up and exit. The config thread runs a builder on a stack of at least 8 MiB, and
 * it turns an exception that escapes the builder into an error result. The state registry accepts
 * one record per type, keeps the order of registration and creates every record empty. compose_app
 * keeps the services it is given as they are, then registers four records in a fixed order. The
 * exit sequence starts only for an exit request or for a close of the window labelled exactly
 * "main"; without a backend record, or with a poisoned child lock, it stops nothing.
 */
#include <pthread.h>

#include <stdexcept>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "main/compose.h"
#include "main/config_thread.h"
#include "main/orderly_exit.h"
#include "main/state_registry.h"
#include "platform/child_launcher.h"
#include "platform/process_table.h"
#include "policy/policy_state.h"
#include "sidecar/backend_state.h"
#include "update/update_state.h"

namespace vz::test {
namespace {

TEST(ConfigThread, BuildsOnAnEightMebibyteStack) {
  auto r = app::build_on_config_thread([] {
    pthread_attr_t attr;
    size_t size = 0;
    // pthread_getattr_np reports the attributes of the calling thread, so the lambda measures the
    // stack of the thread it runs on, which is the config thread.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, app::kConfigThreadStack);
  // 8388608 is 8 × 1048576, so the constant is exactly eight mebibytes.
  EXPECT_EQ(app::kConfigThreadStack, 8388608u);
}

TEST(ConfigThread, AnEscapingExceptionBecomesAnError) {
  auto r = app::build_on_config_thread([]() -> int { throw std::runtime_error("bad constant"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad constant");
}

TEST(StateRegistry, FourRecordsInOrderOnePerType) {
  app::StateRegistry states;
  EXPECT_TRUE(states.manage(std::make_unique<sidecar::BackendState>()));
  EXPECT_TRUE(states.manage(std::make_unique<update::PendingUpdate>()));
  EXPECT_TRUE(states.manage(std::make_unique<update::DownloadInFlight>()));
  EXPECT_TRUE(states.manage(std::make_unique<policy::PolicyState>()));
  // A second record of a type already held is refused with false, so the order below still has
  // four entries.
  EXPECT_FALSE(states.manage(std::make_unique<policy::PolicyState>()));
  const auto order = states.order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], std::type_index(typeid(sidecar::BackendState)));
  EXPECT_EQ(order[1], std::type_index(typeid(update::PendingUpdate)));
  EXPECT_EQ(order[2], std::type_index(typeid(update::DownloadInFlight)));
  EXPECT_EQ(order[3], std::type_index(typeid(policy::PolicyState)));
  // Registered empty.
  auto* backend = states.try_get<sidecar::BackendState>();
  // Each field is read through its lock; a fresh backend record has an empty url, no child and no
  // heartbeat.
  EXPECT_TRUE(backend->url.lock()->empty());
  EXPECT_FALSE(*backend->child.lock());
  EXPECT_FALSE(backend->heartbeat.lock()->has_value());
  EXPECT_FALSE(states.try_get<update::PendingUpdate>()->package.lock()->has_value());
  EXPECT_FALSE(states.try_get<update::DownloadInFlight>()->active.load());
  EXPECT_FALSE(states.try_get<policy::PolicyState>()->verdict.lock()->has_value());
}

TEST(Compose, TheServicesAsGivenThenFourEmptyRecordsInOrder) {
  app::App a;
  app::Plugins services;
  services.opener = std::make_unique<FakeOpener>();
  auto* given = services.opener.get();
  // The real process table is passed in, so the test can check that a given service is kept.
  services.processes = platform::system_process_table();
  app::compose_app(a, std::move(services));
  EXPECT_EQ(a.plugins.opener.get(), given);
  EXPECT_TRUE(a.plugins.processes);
  // Services that were not given stay empty after composing.
  EXPECT_FALSE(a.plugins.launcher || a.plugins.dialog || a.plugins.notifier);
  EXPECT_EQ(a.states.order(), (std::vector<std::type_index>{
                                  typeid(sidecar::BackendState), typeid(update::PendingUpdate),
                                  typeid(update::DownloadInFlight), typeid(policy::PolicyState)}));
  EXPECT_TRUE(a.states.try_get<sidecar::BackendState>()->url.lock()->empty());
  EXPECT_FALSE(a.states.try_get<policy::PolicyState>()->verdict.lock()->has_value());
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

TEST(OrderlyExit, OnlyAnExitRequestOrACloseOfMainStartsTheSequence) {
  using E = app::RunEvent;
  struct Case {
    E event;
    bool starts;
  };
  // The label must equal "main" exactly: "main2", "mai" and "Main" do not start the sequence, so
  // the match is neither a prefix match nor case-insensitive.
  const std::vector<Case> cases = {
      {{E::ExitRequested, 0, {}}, true},
      {{E::ExitRequested, 3, {}}, true},  // any code: the process still ends with 0
      {{E::WindowCloseRequested, 0, "main"}, true},
      {{E::WindowCloseRequested, 0, "main2"}, false},
      {{E::WindowCloseRequested, 0, "mai"}, false},
      {{E::WindowCloseRequested, 0, "Main"}, false},
      {{E::WindowCloseRequested, 0, "other"}, false},
      {{E::Other, 0, "main"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::starts_exit_sequence(c.event), c.starts) << int(c.event.kind) << c.event.label;
  }
}

TEST(OrderlyExit, WithoutABackendRecordOrWithAPoisonedChildLockNothingIsStopped) {
  auto table = platform::system_process_table();
  app::StateRegistry none;
  app::run_exit_sequence(none, *table);  // no record: returns at once

  app::StateRegistry states;
  states.manage(std::make_unique<sidecar::BackendState>());
  auto* backend = states.try_get<sidecar::BackendState>();
  // Throwing while guard g holds the child lock leaves that lock poisoned. The sequence must then
  // return without stopping anything, and the lock stays poisoned afterwards.
  try {
    auto g = backend->child.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  app::run_exit_sequence(states, *table);
  EXPECT_TRUE(backend->child.poisoned());
}

}  // namespace
}  // namespace vz::test
