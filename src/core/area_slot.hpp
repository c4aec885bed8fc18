#pragma once
// Where the shared state keeps one area's own state without knowing its type: the area names the
// type, and the slot makes it on first use. The value lives as long as the slot.
#include <memory>
#include <mutex>

namespace molvane {

template <typename T>
class AreaSlot {
 public:
  // Instantiated only where T is complete (the area that owns it). Thread-safe.
  T& get() {
    std::call_once(once_, [this] { value_ = std::make_shared<T>(); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::shared_ptr<T> value_;  // a shared_ptr, so the slot can be destroyed where T is incomplete
};

}  // namespace molvane
