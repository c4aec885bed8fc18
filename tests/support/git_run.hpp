#pragma once
// git as a person runs it in a test: a fixed identity and no hooks, so the machine's own git
// settings never change a result.
#include <filesystem>
#include <string>
#include <vector>

#include "frame/process.hpp"

namespace molvane::testing {

inline RunResult run_test_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "user.name=Test",          "-c", "user.email=test@example.invalid",
                                  "-c", "core.hooksPath=/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  RunOptions run{.program = "git", .args = all, .cwd = folder, .stdin_from = StdinFrom::null_device, .deadline_s = 60};
  add_tool_settings(run);
  return run_with_deadline(run);
}

}  // namespace molvane::testing
