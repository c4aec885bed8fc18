#pragma once
// The signals that end the desk (SIGTERM, SIGINT, SIGHUP) turned into bytes on a pipe instead of
// the default action, so that they end it the way quit_app does: the exit steps run on the event
// loop, the handler only writes the signal's number.
#include <functional>
#include <stop_token>

#include "core/result.hpp"
#include "frame/process.hpp"

namespace molvane::desk {

class EndSignals {
 public:
  // Opens the pipe and installs the handler for the three signals. Once per process; child
  // processes start with the default actions, so agents still end on them. (Blocking them for a
  // signalfd cannot work here: libraries start threads of their own before main.)
  static Result<EndSignals> take();

  // Thread body: calls `on_signal` with the number of each ending signal until a stop is asked.
  // Safe to run on one thread only.
  void watch(std::stop_token stop, const std::function<void(int)>& on_signal) const;

 private:
  explicit EndSignals(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace molvane::desk
