/*
 * Cooperative cancellation and a thread pool whose threads come and go. Each thread may carry a
 * CancelState in t_current, set through detail::set_current; the this_task calls read it and throw
 * Cancelled once it is cancelled. A thread without one sleeps plainly and never throws. Pool::post
 * queues jobs and starts a detached worker when too few are idle. Workers share State by
 * shared_ptr, so it outlives the Pool.
 */
#include "platform/runtime.h"

#include <pthread.h>

#include <thread>

namespace vz::rt {
namespace {
// Per thread; empty unless set_current was called on this thread.
thread_local std::shared_ptr<CancelState> t_current;
constexpr auto kIdleLinger = std::chrono::seconds(30);
}  // namespace

void CancelState::cancel() {
  {
    std::lock_guard lock(m_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancelState::cancelled() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

bool CancelState::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(m_);
  // The predicate form returns true once cancelled, so the negation means the whole duration
  // passed uncancelled.
  return !cv_.wait_for(lock, d, [&] { return cancelled_; });
}

namespace detail {
void set_current(std::shared_ptr<CancelState> s) {
  t_current = std::move(s);
}
}  // namespace detail

namespace this_task {
void sleep_for(std::chrono::steady_clock::duration d) {
  if (!t_current) {
    std::this_thread::sleep_for(d);
    return;
  }
  // Wakes early on cancel() and throws then, instead of sleeping the full time.
  if (!t_current->wait_for(d)) throw Cancelled{};
}
void check_cancelled() {
  if (t_current && t_current->cancelled()) throw Cancelled{};
}
bool cancelled() {
  return t_current && t_current->cancelled();
}
std::shared_ptr<CancelState> cancel_state() {
  return t_current;
}
}  // namespace this_task

Pool::Pool(std::string name) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
}

// Does not join: an idle worker wakes and exits, while any queued jobs still run first.
Pool::~Pool() {
  {
    std::lock_guard lock(st_->m);
    st_->stopping = true;
  }
  st_->cv.notify_all();
}

void Pool::post(std::function<void()> job) {
  std::lock_guard lock(st_->m);
  st_->jobs.push_back(std::move(job));
  // Enough idle workers to take every queued job: wake one of them. Example: idle 1, jobs 1 wakes
  // it; idle 0 starts a new thread.
  if (st_->idle >= st_->jobs.size()) {
    st_->cv.notify_one();
    return;
  }
  std::thread(worker, st_).detach();
}

void Pool::worker(std::shared_ptr<State> st) {
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  std::unique_lock lock(st->m);
  for (;;) {
    if (st->jobs.empty()) {
      ++st->idle;
      const bool woke =
          st->cv.wait_for(lock, kIdleLinger, [&] { return st->stopping || !st->jobs.empty(); });
      --st->idle;
      // A timeout with no job, or a wake for stopping with an empty queue, ends the worker.
      if (!woke || st->jobs.empty()) return;
    }
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    // Unlocked while the job runs, so post and the other workers are not held up.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vz::rt
