#pragma once
// A test double for the state's emitter: records every event in order. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"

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
      changed_.notify_all();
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
  // The "event" payloads (log entries as the page gets them) of one kind, and their texts.
  std::vector<Json> log_events(std::string_view kind) {
    std::vector<Json> out;
    for (auto& e : payloads("event"))
      if (e["kind"] == Json(kind)) out.push_back(std::move(e));
    return out;
  }
  std::vector<std::string> log_texts(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& e : log_events(kind)) out.push_back(e["text"].get<std::string>());
    return out;
  }
  // True once `done` holds for the events so far (checked under the recorder's lock); false when 30
  // seconds pass first. For events that real programs cause on their own time.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return done(events_); });
  }
  void clear() {
    std::lock_guard g(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace molvane::app
