#pragma once
// A background write that failed says so on stderr, one line "<what>: <error>", and goes on: nobody
// waits for its answer, and the next change writes the file again.
#include <atomic>
#include <cstdio>
#include <string_view>

#include "core/result.hpp"

namespace molvane {

template <typename T>
void log_failed_write(std::string_view what, const Result<T>& result) {
  if (!result) std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), result.error().c_str());
}

// A file written again and again whose writes may fail for a while (a full disk, a folder made
// read-only): the value stays in memory with its owner, the first failure of a run says so in one
// line, and `owed()` tells a retry that the file still lacks what was last asked of it.
class WriteRetry {
 public:
  // Whether it was written; a failure logs only when the write before it succeeded.
  bool note(std::string_view what, const Result<void>& result) {
    if (result) {
      owed_.store(false);
      return true;
    }
    if (!owed_.exchange(true)) log_failed_write(what, result);
    return false;
  }
  bool owed() const { return owed_.load(); }

 private:
  std::atomic<bool> owed_{false};
};

}  // namespace molvane
