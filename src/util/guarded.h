// A mutex that knows when its holder left by an exception ("poisoned"), the way the shell's shared
// records need it: a command that meets a poisoned lock answers an error text instead of trusting a
// value that was half-written. std::mutex has no such notion, so this wraps one.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace vz::util {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock for its lifetime. Leaving its scope by an exception poisons the mutex for good.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }

    // True when an earlier holder left by an exception. The value is still reachable, as with any
    // poisoned lock, but the shell's callers answer their error text instead of using it.
    bool poisoned() const { return owner_->poisoned_.load(); }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {
      owner_->mutex_.lock();
    }
    Guarded* owner_;
    int exceptions_;
  };

  Guard lock() { return Guard(this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vz::util
