#pragma once
// The log problem scan: the problems that keep coming back in a project's recent records (turns
// ending in errors, quotas running out, conversations near the context limit, refused requests,
// failing commands, a boss doing the work itself), grouped under a key and counted. A pure
// function of its arguments: no file, no lock, nothing kept between calls.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace molvane::reports {

// Member id → shown name.
using MemberNames = std::map<std::string, std::string, std::less<>>;

struct ProblemTally {
  std::string key;
  std::string kind;
  std::string member;
  std::string title;
  std::vector<std::string> examples;
  uint64_t count = 0;
  uint64_t last_at = 0;
};

inline constexpr size_t signature_chars = 120;
inline constexpr size_t example_chars = 300;
inline constexpr size_t examples_kept = 3;
inline constexpr uint64_t busy_turn_steps = 25;

// The first non-blank line with paths as "<path>", ASCII letters lowered and each run of digits
// as one "#" (a run goes on across the blank between words), at most 120 characters.
std::string text_signature(std::string_view text);
// A failed call's shell command without its shell wrapper, "set -e…" and leading "cd … &&".
std::string clean_command(std::string_view input);
// True for failures that are ordinary work (a failing test run, a grep without a match) rather
// than a problem with the tools.
bool ignorable_failure(std::string_view command, std::string_view output_signature);
// One more occurrence: counted, latest member, largest ts, the example kept when new (3 at most).
void record_occurrence(ProblemTally& tally, std::string_view member, uint64_t ts, std::string_view example);
// The stored name; the id itself when the table lacks it.
std::string member_display_name(const MemberNames& names, std::string_view id);
// The tallies frequent enough to tell (2 for quota, 3 for the rest) as rows, sorted by problem_order.
std::vector<Json> problem_rows(const std::vector<ProblemTally>& tallies, const MemberNames& names);
// True when `a` sorts before `b`: more occurrences first, then the later one.
bool problem_order(const Json& a, const Json& b);

// The problem rows of `records` (log order) with the context cap, the members and the boss.
std::vector<Json> scan_member_logs(const std::vector<Json>& records, uint64_t context_cap, const MemberNames& names,
                                   std::string_view boss);

// ⌊cap × 9 / 10⌋ without overflow.
uint64_t long_threshold(uint64_t context_cap);

// A problem row: {key, kind, member, member_name, title, count, last_at, examples}.
Json problem_row(const ProblemTally& tally, std::string_view member_name);

}  // namespace molvane::reports
