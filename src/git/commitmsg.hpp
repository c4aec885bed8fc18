#pragma once
// Commit messages written by an AI: the project's changes gathered with git, one prompt, one
// non-interactive run of the Claude (else the Gemini) command-line agent, its answer cleaned. Nothing
// is committed.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/state_fwd.hpp"
#include "core/result.hpp"

namespace molvane::git {

// The fixed instructions at the head of every prompt.
inline constexpr std::string_view commit_prompt =
    "Write the git commit message for the changes below.\n"
    "- First line: what the change does, in the imperative, at most 72 characters.\n"
    "- Then, only if it helps, a blank line and up to 5 short lines on what changed and why.\n"
    "- Match the language and style of the recent commit messages when there are some.\n"
    "- Output only the message itself: no quotes, no code fences, no preamble.\n";

// What git said of the changes; a failed call's text stands in for its output.
struct CommitChanges {
  std::string subjects;   // the recent commit subjects, empty without a commit
  std::string summary;    // diff --stat
  std::string new_files;  // files git does not track yet
  std::string diff;
};
std::string build_commit_prompt(const CommitChanges& changes);
// The agent's output without fences, surrounding quotes and blanks, at most 2000 characters.
std::string clean_commit_message(std::string_view output);

// The agent's run ends, with its whole process group, past this; polled at the clock's pace.
inline constexpr int64_t commit_agent_limit_ms = 120'000;
inline constexpr int64_t commit_agent_poll_ms = 200;
// What is kept of each of its output streams; the rest is read and dropped.
inline constexpr size_t commit_agent_output_bytes = 1024 * 1024;

Result<std::string> write_commit_message(app::AppState& state, std::string_view team);

}  // namespace molvane::git
