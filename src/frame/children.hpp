#pragma once
// The record of the programs this desk started, one small file per child in
// <data dir>/run/children, so that a desk started after a crash can end the ones its dead
// predecessor left running (agents, Codex app servers, preview runs, checks and deploys) before it
// hands their work out again. The launcher writes it for every child it starts.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace molvane {

// The kernel's start time of a process (clock ticks since boot), which tells a reused pid apart;
// none when the process is gone or unreadable.
std::optional<unsigned long long> process_start_time(pid_t pid);

// What the next start does with a child still running: ends it, or lets it finish (a git run ended
// half-way leaves its index.lock and half a merge in the project, and it ends by itself).
enum class Leftover { end, finish };

// One recorded child: written when it starts, removed when the object goes (the child's owner lets
// it go once the child has been reaped). Thread-safe: each child has its own file.
class ChildRecord {
 public:
  ChildRecord() = default;
  // Records `pid` (the leader of its own process group); nothing when the data folder is empty,
  // the start time is unknown (the child is already gone) or the file cannot be written.
  ChildRecord(const std::filesystem::path& data_dir, pid_t pid, Leftover leftover = Leftover::end);
  ChildRecord(ChildRecord&& other) noexcept;
  ChildRecord& operator=(ChildRecord&& other) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord();

 private:
  std::filesystem::path file_;
};

// Start-up, before this desk starts any child of its own: ends the process tree of every recorded
// child that is still the same process (same start time), removes every record, and says on
// standard error how many were ended. A child recorded to finish is waited for first, up to
// `finish_bound` in all, and ended only past it. Call once the single-instance lock is held.
void end_leftover_children(const std::filesystem::path& data_dir,
                           std::chrono::milliseconds finish_bound = std::chrono::seconds(30));

}  // namespace molvane
