#pragma once
// A value with its own mutex; reach it only through a short-lived guard. The Guarded is itself a
// capability, so a function that needs the caller to hold it says REQUIRES(state.table) and Clang
// checks every call.
#include <utility>

#include "core/thread_safety.hpp"

namespace molvane {

template <typename T>
class CAPABILITY("mutex") Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(Guarded& g) ACQUIRE(g) : lock_(g.mutex_), value_(g.value_) {}
    ~Lock() RELEASE() {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    MutexLock lock_;
    T& value_;
  };

  Lock lock() ACQUIRE() { return Lock(*this); }
  // Copies the value out under the lock.
  T copy() EXCLUDES(this) {
    MutexLock g(mutex_);
    return value_;
  }
  template <typename F>
  auto with(F&& f) EXCLUDES(this) {
    MutexLock g(mutex_);
    return f(value_);
  }

 private:
  Mutex mutex_;
  T value_{};
};

}  // namespace molvane
