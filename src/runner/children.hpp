#pragma once
// The record of the agent programs this desk started, one small file per child in
// <data dir>/run/children, so that a desk started after a crash can end the ones its dead
// predecessor left running before it hands their messages out again.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace molvane::runner {

// The kernel's start time of a process (clock ticks since boot), which tells a reused pid apart;
// none when the process is gone or unreadable.
std::optional<unsigned long long> process_start_time(pid_t pid);

// One recorded child: written when it starts, removed when the object goes (after the child has
// been reaped, so the owner declares it before the child). Thread-safe: each child has its own file.
class ChildRecord {
 public:
  ChildRecord() = default;
  // Records `pid` (the leader of its own process group); nothing when its start time is unknown or
  // the file cannot be written.
  ChildRecord(const std::filesystem::path& data_dir, pid_t pid);
  ChildRecord(ChildRecord&& other) noexcept;
  ChildRecord& operator=(ChildRecord&& other) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord();

 private:
  std::filesystem::path file_;
};

// Start-up, before any message is resumed: ends the process tree of every recorded child that is
// still the same process (same start time), removes every record, and says on standard error how
// many were ended. Call once the single-instance lock is held.
void end_leftover_children(const std::filesystem::path& data_dir);

}  // namespace molvane::runner
