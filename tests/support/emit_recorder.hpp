#pragma once
// A test double for the state's emitter: records every event in order. Thread-safe.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"

namespace molvane::app {

class EmitRecorder {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  // An emitter that records into this recorder (which must outlive it).
  Emitter emitter() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard g(mutex_);
      events_.push_back({std::string(name), payload});
    };
  }
  std::vector<Event> events() {
    std::lock_guard g(mutex_);
    return events_;
  }
  std::vector<Json> payloads(std::string_view name) {
    std::lock_guard g(mutex_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard g(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace molvane::app
