#pragma once
// The one seam through which the desk starts outside programs, so tests can stand in for them.
#include <filesystem>
#include <utility>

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

// The real one: posix_spawn into a process group of its own. Every child it starts is recorded
// under the data folder until it is reaped (see ChildRecord), so no caller can forget one that a
// crash would leave running; an empty folder records nothing.
class PosixLauncher final : public ProcessLauncher {
 public:
  PosixLauncher() = default;
  explicit PosixLauncher(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Result<ChildProcess> spawn(const SpawnOptions& options) override { return spawn_recorded(options, data_dir_); }
  RunResult run(const RunOptions& options) override { return run_recorded(options, data_dir_); }

 private:
  std::filesystem::path data_dir_;
};

}  // namespace molvane
