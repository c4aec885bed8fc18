#pragma once
// The living descendants of a process, for callers that must know whether a program left
// something running.
#include <sys/types.h>

#include <vector>

namespace molvane {

// The process's descendants found by their parent links in /proc, zombies left out, the process
// itself not among them. Thread-safe.
std::vector<pid_t> live_descendants(pid_t pid);

}  // namespace molvane
