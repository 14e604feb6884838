/*
 * Checks rt::Runtime and rt::Pool. Spawned work answers through a JoinHandle as a util::Result,
 * and a thrown exception or an abort comes back as an error text. An abort takes effect at the
 * task's next rt::this_task wait and unwinds its stack. Tasks that join other tasks make the pool
 * grow instead of deadlocking, and spawn_blocking work runs beside ordinary tasks. Dropping a
 * runtime or a pool waits for its queued work, including work posted during the drop, and leaves
 * none of its named threads behind.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace vz::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runtime, TasksAnswerThroughTheirHandles) {
  rt::Runtime runtime;
  auto ok = runtime.spawn([]() -> util::Result<int> { return 42; });
  auto failed = runtime.spawn([]() -> util::Result<int> { return util::err("no"); });
  auto threw = runtime.spawn([]() -> util::Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(*ok.join(), 42);
  EXPECT_EQ(failed.join().error(), "no");
  // An exception escaping a task becomes the error "task panicked: " followed by its what() text;
  // it is not rethrown at join.
  EXPECT_EQ(threw.join().error(), "task panicked: boom");
}

TEST(Runtime, AbortTakesEffectAtTheNextWaitAndUnwinds) {
  rt::Runtime runtime;
  std::atomic<bool> guard_ran{false};
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { flag->store(true); }
  };
  std::atomic<bool> sleeping{false};
  auto handle = runtime.spawn([&]() -> util::Result<int> {
    Guard g{&guard_ran};
    sleeping = true;
    rt::this_task::sleep_for(30s);
    return 1;
  });
  // Spin until the task is inside its body, so that the abort meets the 30 s sleep rather than a
  // task that has not started.
  while (!sleeping)
    std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  handle.abort();
  EXPECT_EQ(handle.join().error(), "task was cancelled");
  // Well under the 30 s sleep, which shows the abort interrupts the sleep instead of waiting it
  // out.
  EXPECT_LT(Clock::now() - start, 5s);
  // The Guard destructor ran, so cancellation unwound the task's stack.
  EXPECT_TRUE(guard_ran.load());
}

TEST(Runtime, TasksThatWaitForTasksNeverStarve) {
  // More waiting tasks than cores, each waiting for a task spawned after it: the pool grows.
  rt::Runtime runtime;
  std::vector<rt::JoinHandle<int>> outer;
  // 32 outer tasks, each blocked in join on an inner task spawned after it. A pool fixed at the
  // core count would fill with waiters and never run the inner tasks.
  for (int i = 0; i < 32; ++i) {
    outer.push_back(runtime.spawn([&runtime, i]() -> util::Result<int> {
      auto inner = runtime.spawn([i]() -> util::Result<int> {
        rt::this_task::sleep_for(20ms);
        return i;
      });
      return inner.join();
    }));
  }
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(*outer[i].join(), i);
}

TEST(Runtime, AnAbortedWaiterLeavesTheTaskItWaitedForRunning) {
  rt::Runtime runtime;
  std::atomic<bool> inner_done{false};
  std::atomic<bool> waiting{false};
  std::optional<rt::JoinHandle<int>> inner;
  auto outer = runtime.spawn([&]() -> util::Result<int> {
    inner.emplace(runtime.spawn([&]() -> util::Result<int> {
      std::this_thread::sleep_for(300ms);
      inner_done = true;
      return 7;
    }));
    waiting = true;
    return inner->join();
  });
  // Abort only once the outer task is waiting for the inner one.
  while (!waiting)
    std::this_thread::sleep_for(1ms);
  // Aborting the outer task while it sits in inner->join() cancels only that wait. The inner task
  // goes on to finish and return 7.
  outer.abort();
  EXPECT_EQ(outer.join().error(), "task was cancelled");
  EXPECT_EQ(*inner->join(), 7);
  EXPECT_TRUE(inner_done.load());
}

TEST(Runtime, BlockingWorkRunsBesideTasks) {
  rt::Runtime runtime;
  std::atomic<bool> release{false};
  auto blocked = runtime.spawn_blocking([&]() -> util::Result<int> {
    while (!release)
      std::this_thread::sleep_for(5ms);
    return 1;
  });
  auto task = runtime.spawn([]() -> util::Result<int> { return 2; });
  EXPECT_EQ(*task.join(), 2);
  // The task finished while the blocking job was still looping, so the blocking job does not
  // occupy the workers that tasks run on.
  EXPECT_FALSE(blocked.finished());
  release = true;
  EXPECT_EQ(*blocked.join(), 1);
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // On Linux each thread of the process has a directory here, and its comm file holds the thread
  // name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// What the program gives its pools to name their threads by.
void name_thread(std::string_view name) {
  // Linux limits thread names to 15 characters plus the terminator; "vz-owned-pool" is 13.
  pthread_setname_np(pthread_self(), std::string(name).c_str());
}

TEST(Runtime, DroppingItWaitsForItsTasksAndJoinsItsThreads) {
  // What a task uses may go right after the runtime (the App drops its runtime first).
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    // Leaving this scope destroys the runtime, which must wait for all three tasks and the
    // blocking job, so done reads 4 afterwards.
    rt::Runtime runtime(name_thread);
    for (int i = 0; i < 3; ++i) {
      (void)runtime.spawn([done]() -> util::Result<int> {
        std::this_thread::sleep_for(200ms);
        return ++*done;
      });
    }
    (void)runtime.spawn_blocking([done]() -> util::Result<int> {
      std::this_thread::sleep_for(200ms);
      return ++*done;
    });
  }
  EXPECT_EQ(done->load(), 4);

  // A job given while the pool is being dropped still runs, and no thread of the pool is left.
  bool named = false;
  {
    rt::Pool pool("vz-owned-pool", name_thread);
    // The outer job posts a second job while the pool's destructor is already waiting. That job
    // must still run (done becomes 5) before the pool's thread is joined.
    pool.post([&pool, done, &named] {
      const auto names = thread_names();
      // Exactly one thread carries the pool's name while the pool lives, so name_thread was
      // applied to the single worker.
      named = std::count(names.begin(), names.end(), "vz-owned-pool") == 1;
      std::this_thread::sleep_for(200ms);
      pool.post([done] { ++*done; });
    });
  }
  EXPECT_EQ(done->load(), 5);
  EXPECT_TRUE(named);
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "vz-owned-pool"), 0);
  // The runtime's own pools name their threads "vz-task" and "vz-blocking"; none may outlive the
  // runtime.
  EXPECT_EQ(std::count(names.begin(), names.end(), "vz-task"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "vz-blocking"), 0);
}

TEST(Runtime, SleepOutsideATaskJustSleeps) {
  const auto start = Clock::now();
  rt::this_task::sleep_for(20ms);
  EXPECT_GE(Clock::now() - start, 20ms);
  // Outside any task, sleep_for just sleeps for the full time and cancelled() reports false.
  EXPECT_FALSE(rt::this_task::cancelled());
}

}  // namespace
}  // namespace vz::test
