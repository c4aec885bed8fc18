#pragma once
// The resident memory of the test process, for tests that show memory is given back.
#include <fstream>
#include <string>

namespace molvane::testing {

// VmRSS in KiB; -1 when it cannot be read.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace molvane::testing
