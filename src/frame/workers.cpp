#include "frame/workers.hpp"

#include <system_error>

namespace molvane {

Workers::Workers() : core_(std::make_shared<Core>()) {}

Workers::~Workers() {
  core_->stop.request_stop();
  const auto me = std::this_thread::get_id();
  std::list<Entry> others;
  {
    std::lock_guard g(core_->mutex);
    for (auto it = core_->entries.begin(); it != core_->entries.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == me)
        // It cannot join itself, and the core (which it keeps alive) would try to when it goes.
        it->thread.detach();
      else
        others.splice(others.end(), core_->entries, it);
      it = next;
    }
  }
  for (auto& e : others)
    if (e.thread.joinable()) e.thread.join();
}

void Workers::Core::reap_locked() {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
      if (it->thread.joinable()) it->thread.join();  // already finished: returns at once
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard g(core_->mutex);
  if (core_->stop.stop_requested()) return fail("the desk is closing; " + name + " was not started");
  core_->reap_locked();
  auto& entry = core_->entries.emplace_back();
  entry.name = std::move(name);
  Entry* self = &entry;  // list nodes never move
  try {
    entry.thread =
        std::jthread([core = core_, self, body = std::move(body), token = core_->stop.get_token()]() mutable {
          body(token);
          body = nullptr;  // what the body holds goes before the thread counts as done
          std::lock_guard g2(core->mutex);
          self->done = true;
          core->finished.notify_all();
        });
  } catch (const std::system_error& e) {
    core_->entries.pop_back();
    return fail(std::string("no thread for ") + self->name + ": " + e.what());
  }
  return {};
}

std::stop_token Workers::stop_token() const { return core_->stop.get_token(); }
bool Workers::stopping() const { return core_->stop.stop_requested(); }

std::vector<std::string> Workers::stop_and_join(std::chrono::milliseconds bound) {
  core_->stop.request_stop();
  std::unique_lock lock(core_->mutex);
  const auto me = std::this_thread::get_id();
  core_->finished.wait_for(lock, bound, [&] {
    for (const auto& e : core_->entries)
      if (!e.done && e.thread.get_id() != me) return false;
    return true;
  });
  core_->reap_locked();
  std::vector<std::string> late;
  for (const auto& e : core_->entries)
    if (e.thread.get_id() != me && !e.done) late.push_back(e.name);
  return late;
}

size_t Workers::running() const {
  std::lock_guard g(core_->mutex);
  size_t n = 0;
  for (const auto& e : core_->entries) n += e.done ? 0 : 1;
  return n;
}

}  // namespace molvane
