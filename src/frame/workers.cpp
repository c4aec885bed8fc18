#include "frame/workers.hpp"

#include <system_error>

namespace molvane {

Workers::~Workers() {
  stop_.request_stop();
  std::list<Entry> left;
  {
    std::lock_guard g(mutex_);
    left.swap(entries_);
  }
  for (auto& e : left) {
    // The last owner of the desk's state can be one of its own workers: that one cannot join itself.
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();
    else if (e.thread.joinable())
      e.thread.join();
  }
}

void Workers::reap_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
      if (it->thread.joinable()) it->thread.join();  // already finished: returns at once
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard g(mutex_);
  if (stop_.stop_requested()) return fail("the desk is closing; " + name + " was not started");
  reap_locked();
  auto& entry = entries_.emplace_back();
  entry.name = std::move(name);
  Entry* self = &entry;  // list nodes never move
  try {
    entry.thread = std::jthread([this, self, body = std::move(body), token = stop_.get_token()]() mutable {
      body(token);
      body = nullptr;  // what the body holds goes before the thread counts as done
      std::lock_guard g2(mutex_);
      self->done = true;
      finished_.notify_all();
    });
  } catch (const std::system_error& e) {
    entries_.pop_back();
    return fail(std::string("no thread for ") + self->name + ": " + e.what());
  }
  return {};
}

std::vector<std::string> Workers::stop_and_join(std::chrono::milliseconds bound) {
  stop_.request_stop();
  std::unique_lock lock(mutex_);
  const auto me = std::this_thread::get_id();
  finished_.wait_for(lock, bound, [&] {
    for (const auto& e : entries_)
      if (!e.done && e.thread.get_id() != me) return false;
    return true;
  });
  reap_locked();
  std::vector<std::string> late;
  // Late ones keep their entry, which they still mark when they end.
  for (auto& e : entries_) {
    if (e.thread.get_id() == me || !e.thread.joinable()) continue;
    late.push_back(e.name);
    e.thread.detach();
  }
  return late;
}

size_t Workers::running() const {
  std::lock_guard g(mutex_);
  size_t n = 0;
  for (const auto& e : entries_) n += e.done ? 0 : 1;
  return n;
}

}  // namespace molvane
