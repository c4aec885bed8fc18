#include "frame/workers.hpp"

#include <system_error>

namespace molvane {

Workers::Workers() : core_(std::make_shared<Core>()) {}

Workers::~Workers() {
  core_->stop.request_stop();
  const auto me = std::this_thread::get_id();
  std::list<Entry> others;
  {
    MutexLock g(core_->mutex);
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

std::list<Workers::Entry> Workers::Core::take_finished() {
  std::list<Entry> out;
  for (auto it = entries.begin(); it != entries.end();) {
    auto next = std::next(it);
    if (it->done && it->thread.get_id() != std::this_thread::get_id()) out.splice(out.end(), entries, it);
    it = next;
  }
  return out;
}

Result<void> Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  std::list<Entry> finished;  // joined as this returns, after the lock is let go: they have ended
  MutexLock g(core_->mutex);
  if (core_->stop.stop_requested()) return fail("the desk is closing; " + name + " was not started");
  finished = core_->take_finished();
  auto& entry = core_->entries.emplace_back();
  entry.name = std::move(name);
  Entry* self = &entry;  // list nodes never move
  try {
    entry.thread =
        std::jthread([core = core_, self, body = std::move(body), token = core_->stop.get_token()]() mutable {
          body(token);
          body = nullptr;  // what the body holds goes before the thread counts as done
          MutexLock g2(core->mutex);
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
  Core& core = *core_;
  std::list<Entry> finished;  // joined as this returns, after the lock is let go
  MutexLock lock(core.mutex);
  const auto me = std::this_thread::get_id();
  core.finished.wait_for(lock.unique(), bound, [&]() REQUIRES(core.mutex) {
    for (const auto& e : core.entries)
      if (!e.done && e.thread.get_id() != me) return false;
    return true;
  });
  finished = core.take_finished();
  std::vector<std::string> late;
  for (const auto& e : core.entries)
    if (e.thread.get_id() != me && !e.done) late.push_back(e.name);
  return late;
}

size_t Workers::running() const {
  MutexLock g(core_->mutex);
  size_t n = 0;
  for (const auto& e : core_->entries) n += e.done ? 0 : 1;
  return n;
}

}  // namespace molvane
