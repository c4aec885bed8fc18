#pragma once
// One writer at a time for a document many threads change: the first caller writes, and a change
// made while it writes is written by that same writer in one more round, so the newest copy always
// lands last and no caller waits on another's write. Take the copy inside the round, after the
// flight is claimed, and hold no lock while writing.
#include <utility>

#include "core/thread_safety.hpp"

namespace molvane {

class SaveFlight {
 public:
  // True when the caller is to save now; false when a running save will take up the change.
  bool begin() EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }
  // Called by the saver after each round: true when a change came meanwhile and another round is
  // due; false ends the flight.
  bool again() EXCLUDES(mutex_) {
    MutexLock g(mutex_);
    if (again_) {
      again_ = false;
      return true;
    }
    running_ = false;
    return false;
  }

 private:
  Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  bool again_ GUARDED_BY(mutex_) = false;
};

// Runs `round` (copy the document, then write it) as this flight's writer, or hands the change to
// the writer already running.
template <typename Round>
void save_newest(SaveFlight& flight, Round&& round) {
  if (!flight.begin()) return;  // the running save takes this change up
  do {
    round();
  } while (flight.again());
}

}  // namespace molvane
