#pragma once
// The one seam through which the desk starts outside programs, so tests can stand in for them.
#include "frame/process.hpp"

namespace molvane {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // As spawn_process.
  virtual Result<ChildProcess> spawn(const SpawnOptions& options) = 0;
  // As run_with_deadline.
  virtual RunResult run(const RunOptions& options) = 0;
};

// The real one: posix_spawn into a process group of its own.
class PosixLauncher final : public ProcessLauncher {
 public:
  Result<ChildProcess> spawn(const SpawnOptions& options) override { return spawn_process(options); }
  RunResult run(const RunOptions& options) override { return run_with_deadline(options); }
};

}  // namespace molvane
