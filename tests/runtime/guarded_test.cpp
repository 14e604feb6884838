/*
 * Checks util::Guarded, whose value is reached only through lock(). A holder left by an exception
 * poisons the value for good, yet the last write stays readable. A lock taken and released
 * normally inside a destructor that runs during unwinding leaves it unpoisoned. Holders on
 * different threads never overlap.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/guarded.h"

namespace vz::test {
namespace {

TEST(Guarded, AHolderLeavingByAnExceptionPoisonsForGood) {
  util::Guarded<std::string> value("start");
  EXPECT_FALSE(value.lock().poisoned());
  try {
    auto g = value.lock();
    *g = "half";
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  auto g = value.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, "half");  // still reachable, like any poisoned lock
}

TEST(Guarded, ALockTakenDuringUnwindingIsNotPoisonedByIt) {
  util::Guarded<int> value(1);
  // This destructor runs while the exception thrown below unwinds. Its own guard is released
  // normally, so only a holder that is itself left by the exception poisons the value.
  struct LocksInDestructor {
    util::Guarded<int>* v;
    ~LocksInDestructor() { *v->lock() += 1; }
  };
  try {
    LocksInDestructor l{&value};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 2);
}

TEST(Guarded, ExcludesConcurrentHolders) {
  util::Guarded<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        *counter.lock() += 1;
    });
  }
  for (auto& t : threads)
    t.join();
  // 8 threads times 10000 increments gives 80000. Any increment lost to an overlapping holder
  // would show up as a smaller total.
  EXPECT_EQ(*counter.lock(), 80000);
}

}  // namespace
}  // namespace vz::test
