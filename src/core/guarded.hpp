#pragma once
// A value with its own mutex; reach it only through a short-lived guard.
#include <mutex>
#include <utility>

namespace molvane {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    Lock(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Lock lock() { return Lock(mutex_, value_); }
  // Copies the value out under the lock.
  T copy() {
    std::lock_guard g(mutex_);
    return value_;
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard g(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace molvane
