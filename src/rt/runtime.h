// The shell's async runtime: a pool of worker threads for tasks, a second pool for blocking work
// (the save dialog and its write), timers, join handles and abortable tasks.
//
// Tasks are plain callables. Aborting a task is a request: it takes effect at the task's next wait
// (`sleep_for`, `join` of another task, or an explicit `check_cancelled`), where `Cancelled` is
// thrown so that the task unwinds and its scope guards run. The pools grow when every thread is
// busy, so a task that waits for other tasks can never starve them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vz::rt {

// Thrown at a wait point of a task whose abort was requested.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "task was cancelled"; }
};

// Shared between a task and its handle.
class CancelState {
 public:
  void cancel();
  bool cancelled() const;
  // Waits up to `d`; returns false when cancelled before (or during) the wait.
  bool wait_for(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

namespace this_task {
// Pauses the current task (or plain thread). Throws Cancelled when the task is aborted meanwhile.
void sleep_for(std::chrono::steady_clock::duration d);
// Throws Cancelled when the current task's abort was requested.
void check_cancelled();
// True when the current task's abort was requested (false outside a task).
bool cancelled();
// The current task's cancel state, or null outside a task: for I/O that polls it (HTTP transfers).
std::shared_ptr<CancelState> cancel_state();
}  // namespace this_task

namespace detail {
template <class R>
struct result_value;
template <class T>
struct result_value<util::Result<T>> {
  using type = T;
};

template <class T>
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<util::Result<T>> result;  // empty when the task ended without an answer
  std::string failure;                    // why there is no answer
  std::shared_ptr<CancelState> cancel = std::make_shared<CancelState>();
};
void set_current(std::shared_ptr<CancelState> s);
}  // namespace detail

// The handle of a spawned task. Dropping it releases the task without aborting it.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // Asks the task to stop at its next wait. A finished task is not affected.
  void abort() { slot_->cancel->cancel(); }

  // Waits for the task and hands its answer over (moved out: join a handle once). A task that
  // ended without an answer (it was aborted, or an exception escaped it) yields an error text
  // describing that. Waiting is itself a wait point: when the waiting task is aborted, Cancelled
  // is thrown and this handle stays unjoined.
  util::Result<T> join() {
    const auto me = this_task::cancel_state();
    std::unique_lock lock(slot_->m);
    while (!slot_->done) {
      if (me && me->cancelled()) throw Cancelled{};
      slot_->cv.wait_for(lock, std::chrono::milliseconds(me ? 20 : 1000));
    }
    if (slot_->result) return std::move(*slot_->result);
    return util::err(slot_->failure);
  }

  bool finished() const {
    std::lock_guard lock(slot_->m);
    return slot_->done;
  }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

// What each new thread of a pool runs first, given the pool's name: the program names its threads
// through it (the system call for that is the platform layer's, which this layer stands below).
using ThreadStart = void (*)(std::string_view pool_name);

// A pool of threads that grows while every thread is busy and lets idle threads go after a while.
// It starts none before its first job. The pool owns its threads: dropping it lets the jobs it was
// given run to their end and joins every thread, so no job outlives what the pool's owner dropped
// after it.
class Pool {
 public:
  explicit Pool(std::string name, ThreadStart on_start = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void post(std::function<void()> job);

 private:
  void worker(std::stop_token stop);
  // Joins the threads that left for want of work. Called with `m_` held.
  void reap_finished();

  std::string name_;
  ThreadStart on_start_;
  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  std::vector<std::thread::id> finished_;  // threads that left, not yet joined
  std::list<std::jthread> threads_;        // last: the threads use everything above
};

// Declare a runtime after everything its tasks use: dropping it waits for the tasks.
class Runtime {
 public:
  explicit Runtime(ThreadStart on_start = nullptr)
      : tasks_("vz-task", on_start), blocking_("vz-blocking", on_start) {}

  // Runs `f` as a task on the worker pool. `f` returns util::Result<T>.
  template <class F>
  auto spawn(F f) {
    return run_on(tasks_, std::move(f));
  }
  // Runs `f` on the blocking pool (work that waits for a person or for the disk).
  template <class F>
  auto spawn_blocking(F f) {
    return run_on(blocking_, std::move(f));
  }

 private:
  template <class F>
  static auto run_on(Pool& pool, F f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    using T = typename detail::result_value<R>::type;
    auto slot = std::make_shared<detail::Slot<T>>();
    // Held by pointer so that move-only callables can travel through the pool's queue.
    auto fn = std::make_shared<F>(std::move(f));
    pool.post([slot, fn]() mutable {
      std::optional<util::Result<T>> result;
      std::string failure;
      detail::set_current(slot->cancel);
      try {
        if (slot->cancel->cancelled()) throw Cancelled{};
        result.emplace((*fn)());
      } catch (const Cancelled&) {
        failure = "task was cancelled";
      } catch (const std::exception& e) {
        failure = std::string("task panicked: ") + e.what();
      } catch (...) {
        failure = "task panicked";
      }
      detail::set_current(nullptr);
      {
        std::lock_guard lock(slot->m);
        slot->result = std::move(result);
        slot->failure = std::move(failure);
        slot->done = true;
      }
      slot->cv.notify_all();
    });
    return JoinHandle<T>(std::move(slot));
  }

  Pool tasks_;
  Pool blocking_;
};

}  // namespace vz::rt
