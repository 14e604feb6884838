#include <pthread.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "commands/update_state.h"
#include "main/config_thread.h"
#include "main/state_registry.h"
#include "policy/policy_state.h"
#include "sidecar/backend_state.h"

namespace vz::test {
namespace {

TEST(ConfigThread, BuildsOnAnEightMebibyteStack) {
  auto r = app::build_on_config_thread([] {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, app::kConfigThreadStack);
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
  EXPECT_TRUE(states.manage(std::make_unique<commands::PendingUpdate>()));
  EXPECT_TRUE(states.manage(std::make_unique<commands::DownloadInFlight>()));
  EXPECT_TRUE(states.manage(std::make_unique<policy::PolicyState>()));
  EXPECT_FALSE(states.manage(std::make_unique<policy::PolicyState>()));
  const auto order = states.order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], std::type_index(typeid(sidecar::BackendState)));
  EXPECT_EQ(order[1], std::type_index(typeid(commands::PendingUpdate)));
  EXPECT_EQ(order[2], std::type_index(typeid(commands::DownloadInFlight)));
  EXPECT_EQ(order[3], std::type_index(typeid(policy::PolicyState)));
  // Registered empty.
  auto* backend = states.try_get<sidecar::BackendState>();
  EXPECT_TRUE(backend->url.lock()->empty());
  EXPECT_FALSE(*backend->child.lock());
  EXPECT_FALSE(backend->heartbeat.lock()->has_value());
  EXPECT_FALSE(states.try_get<commands::PendingUpdate>()->package.lock()->has_value());
  EXPECT_FALSE(states.try_get<commands::DownloadInFlight>()->active.load());
  EXPECT_FALSE(states.try_get<policy::PolicyState>()->verdict.lock()->has_value());
}

}  // namespace
}  // namespace vz::test
