#include "rt/runtime.h"

#include <algorithm>
#include <thread>

namespace vz::rt {
namespace {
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

Pool::Pool(std::string name, ThreadStart on_start) : name_(std::move(name)), on_start_(on_start) {}

Pool::~Pool() {
  // Each thread is asked to stop and joined outside the lock: a busy one finishes its job, and
  // the last ones run what is still queued, before they leave. A job may post more meanwhile,
  // and that thread is joined in the next round.
  for (;;) {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(m_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads)
      t.request_stop();
    threads.clear();
  }
}

void Pool::post(std::function<void()> job) {
  std::lock_guard lock(m_);
  reap_finished();
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this](std::stop_token stop) { worker(std::move(stop)); });
}

void Pool::reap_finished() {
  for (const auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::jthread& t) { return t.get_id() == id; });
    // It has nothing left to do but return, so the join is short.
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void Pool::worker(std::stop_token stop) {
  if (on_start_) on_start_(name_);
  std::unique_lock lock(m_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woke = cv_.wait_for(lock, stop, kIdleLinger, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woke) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // The job's captures go before the next wait, not when the pool is dropped.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vz::rt
