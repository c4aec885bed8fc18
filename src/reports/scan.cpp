/*
 * Turns a project's log records into rows for the problems that recur in them. scan_member_logs
 * walks the records in log order, gives an occurrence a text key and counts it in Tallies; tool
 * calls wait in a map by id, so that a failed result can be told with the command that caused it.
 * The keys rest largely on text_signature, which makes messages that differ only in numbers or
 * paths equal. problem_rows then drops the rare keys and sorts the rest, and boss_busy_row reads
 * the records a second time for the boss's long turns, its row going last.
 */
#include "reports/scan.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "bridge/security.hpp"
#include "core/text.hpp"
#include "frame/paths.hpp"
#include "reports/records.hpp"

namespace molvane::reports {

namespace {

// How much of a line's start the signature is made from: its 120 characters come from at most this
// many (a path of any length stands as one word).
constexpr size_t signature_source_chars = 4096;

// Splits at Unicode white space; empty words are dropped.
std::vector<std::u32string> words_of(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : text) {
    if (is_unicode_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string lowered(std::string_view text) { return unicode_lower(text).value_or(ascii_lower(text)); }

// Removes `prefix` and the run of blanks, line feeds, "&" and ";" after it.
bool drop_set_prefix(std::string& s, std::string_view prefix) {
  if (!starts_with(s, prefix)) return false;
  size_t at = prefix.size();
  while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '&' || s[at] == ';')) ++at;
  s.erase(0, at);
  return true;
}

// Tallies in the order their keys were first seen, which problem_rows keeps for rows that tie. The
// index holds positions, as the vector moves its elements when it grows; for the same reason a
// reference from find holds only until the next find that adds a key.
class Tallies {
 public:
  ProblemTally& find(const std::string& key, std::string_view kind) {
    // The size before the push is the position the new tally will take.
    auto [it, added] = index_.try_emplace(key, tallies_.size());
    if (added) tallies_.push_back({.key = key, .kind = std::string(kind)});
    return tallies_[it->second];
  }
  const std::vector<ProblemTally>& all() const { return tallies_; }

 private:
  std::vector<ProblemTally> tallies_;
  std::unordered_map<std::string, size_t> index_;
};

// What a tool call said, kept for its result. Both fields stay empty when a result names no known
// call.
struct PendingTool {
  std::string tool;
  std::string input;
};

// "$ " and the first two pieces of the command's signature.
std::string command_failure(std::string_view command) {
  // Two pieces group a command with its variants: "npm run build" and "npm run dev" both give "$
  // npm run".
  auto pieces = split(text_signature(command), ' ');
  if (pieces.size() > 2) pieces.resize(2);
  return "$ " + join(pieces, " ");
}

// A turn runs from a prompt to the first usage record after it, with the tool records between them
// as its steps. A further usage record before the next prompt adds no turn, as `prompted` is
// already false. Turns of 25, 40 and 30 steps give "3 × ≥25 steps (max 40)"; with fewer than three
// such turns there is no row.
std::optional<Json> boss_busy_row(const std::vector<Json>& records, const MemberNames& names, std::string_view boss) {
  uint64_t steps = 0, turns = 0, most = 0, last = 0;
  bool prompted = false;
  for (const Json& r : records) {
    if (text_of(r, "agent") != boss) continue;
    const std::string kind = text_of(r, "kind");
    if (kind == "prompt") {
      steps = 0;
      prompted = true;
    } else if (kind == "tool") {
      ++steps;
    } else if (kind == "usage") {
      if (prompted && steps >= busy_turn_steps) {
        ++turns;
        most = std::max(most, steps);
        last = count_of(r, "ts");
      }
      prompted = false;
    }
  }
  if (turns < 3) return std::nullopt;
  ProblemTally t{.key = "boss_busy|" + std::string(boss),
                 .kind = "boss_busy",
                 .member = std::string(boss),
                 .title = std::to_string(turns) + " × ≥" + std::to_string(busy_turn_steps) + " steps (max " +
                          std::to_string(most) + ")",
                 .count = turns,
                 .last_at = last};
  return problem_row(t, member_display_name(names, boss));
}

}  // namespace

// Tens and remainder are scaled apart because cap * 9 could overflow. For 199: 19 * 9 = 171, and 9
// * 9 / 10 = 8, together 179, the floor of 179.1.
uint64_t long_threshold(uint64_t cap) { return cap / 10 * 9 + cap % 10 * 9 / 10; }

// "Error 404 in /tmp/a.ts:5" becomes "error # in <path>", so the same error in another file or
// with another number gets the same signature. Text with only blank lines gives an empty one.
std::string text_signature(std::string_view text) {
  std::string line;
  for (const auto& piece : split(text, '\n')) {
    line = trim_unicode(piece);
    if (!line.empty()) break;
  }
  if (line.empty()) return {};
  // Masked before the letters are lowered and the digits folded, which would hide a key from the
  // scanner and still show most of it.
  line = bridge::mask_secrets(first_chars(line, signature_source_chars));
  std::string out;
  bool after_digit = false;
  for (const auto& word : words_of(utf8_decode(line))) {
    // A slash anywhere makes the whole word a path, so "and/or" becomes "<path>" too.
    const bool path = word.find_first_of(U"/\\") != std::u32string::npos;
    const std::u32string shown = path ? U"<path>" : word;
    for (char32_t c : shown) {
      if (c >= U'0' && c <= U'9') {
        if (!after_digit) out += '#';
        after_digit = true;
        continue;
      }
      after_digit = false;
      utf8_append(out, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    }
    out += ' ';  // the blank does not end a run of digits
  }
  return first_chars(trim_unicode(out), signature_chars);
}

// For bash -lc "set -e && cd /w/app && npm test" the wrapper goes first, then the quotes, then
// "set -e && " and "cd /w/app &&", which leaves "npm test". Only one shell wrapper is taken off.
std::string clean_command(std::string_view input) {
  constexpr std::array<std::string_view, 8> shells = {"/bin/zsh -lc ", "/bin/bash -lc ", "/bin/zsh -c ",
                                                      "/bin/bash -c ", "zsh -lc ",       "bash -lc ",
                                                      "bash -c ",      "sh -c "};
  std::string s = trim_unicode(input);
  for (auto shell : shells) {
    if (!starts_with(s, shell)) continue;
    s = trim_unicode(std::string_view(s).substr(shell.size()));
    // Quotes of both kinds are stripped from the two ends, however many there are. Once one other
    // character is found, the search from the back must find one as well.
    size_t from = s.find_first_not_of("'\"");
    if (from == std::string::npos) {
      s.clear();
    } else {
      s = s.substr(from, s.find_last_not_of("'\"") + 1 - from);
    }
    s = trim_unicode(s);
    break;
  }
  // Prefixes can follow one another in any order, so the checks repeat until a round removes
  // nothing. A round that changes something shortens the text, so the loop ends.
  for (bool changed = true; changed;) {
    changed = drop_set_prefix(s, "set -o pipefail");
    // Tried before "set -e", which is the start of this one and would leave "uo pipefail" behind.
    changed = drop_set_prefix(s, "set -euo pipefail") || changed;
    changed = drop_set_prefix(s, "set -e") || changed;
    if (starts_with(s, "cd ")) {
      if (size_t and_at = s.find("&&"); and_at != std::string::npos) {
        s = trim_unicode(std::string_view(s).substr(and_at + 2));
        changed = true;
      }
    }
  }
  return s;
}

// Two kinds of failure are ordinary: a check that ran and found something, and a query command
// that says no through its exit code. The signature must come from text_signature, since the
// phrases it is searched for are in lower case.
bool ignorable_failure(std::string_view command, std::string_view output_signature) {
  constexpr std::array<std::string_view, 14> checks = {"tsc",    "vet",    "e2e",      "test",      "jest",
                                                       "lint",   "tests",  "check",    "vitest",    "pytest",
                                                       "eslint", "clippy", "check.sh", "playwright"};
  constexpr std::array<std::string_view, 10> setup_faults = {
      "missing script", "not found",         "no such file",      "cannot find",    "enoent",
      "eacces",         "permission denied", "is not recognized", "unknown option", "not installed"};
  constexpr std::array<std::string_view, 9> answering = {"rg", "ls", "cmp", "git", "grep", "diff", "test", "find", "["};
  const std::string lower = lowered(command);
  std::vector<std::string> tokens;
  std::u32string token;
  for (char32_t c : utf8_decode(lower)) {
    // Shell punctuation also ends a token, so "(npm test)" yields "test" while "latest" stays a
    // different word.
    if (is_unicode_space(c) || std::u32string_view(U"/|&;()'\"").find(c) != std::u32string_view::npos) {
      if (!token.empty()) tokens.push_back(utf8_encode(token));
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(utf8_encode(token));
  const bool check_run = std::ranges::any_of(tokens, [&](const std::string& t) {
    return std::ranges::find(checks, t) != checks.end() || (t.size() >= 5 && starts_with(t, "test:")) ||
           t.find(".test.") != std::string::npos || t.find(".spec.") != std::string::npos;
  });
  // A check that could not start is a real problem: "missing script" in the output of "npm test"
  // makes the answer false.
  if (check_run)
    return std::ranges::none_of(setup_faults,
                                [&](std::string_view f) { return output_signature.find(f) != std::string_view::npos; });
  // A query command that printed a message of its own has failed for another reason than an empty
  // answer, so it is kept as a problem.
  if (!(output_signature.empty() || starts_with(output_signature, "exit code") ||
        starts_with(output_signature, "process exited")))
    return false;
  auto words = words_of(utf8_decode(lower));
  if (words.empty()) return false;
  return std::ranges::find(answering, utf8_encode(words.front())) != answering.end();
}

void record_occurrence(ProblemTally& tally, std::string_view member, uint64_t ts, std::string_view example) {
  tally.count += 1;
  tally.member = std::string(member);
  tally.last_at = std::max(tally.last_at, ts);
  // Count, member and time are already updated here; only the example is left out once the list is
  // full.
  if (tally.examples.size() >= examples_kept) return;
  // Duplicates are sought in the masked form, so texts that differ only in what masking hides are
  // stored once.
  std::string kept = bridge::mask_secrets_head(trim_unicode(example), example_chars);
  if (!kept.empty() && std::ranges::find(tally.examples, kept) == tally.examples.end())
    tally.examples.push_back(std::move(kept));
}

std::string member_display_name(const MemberNames& names, std::string_view id) {
  auto it = names.find(id);
  return it == names.end() ? std::string(id) : it->second;
}

Json problem_row(const ProblemTally& t, std::string_view member_name) {
  Json examples = Json::array();
  for (const auto& e : t.examples) examples.push_back(e);
  return Json{{"key", t.key},     {"kind", t.kind},   {"member", t.member},   {"member_name", member_name},
              {"title", t.title}, {"count", t.count}, {"last_at", t.last_at}, {"examples", std::move(examples)}};
}

bool problem_order(const Json& a, const Json& b) {
  const uint64_t ca = count_of(a, "count"), cb = count_of(b, "count");
  if (ca != cb) return ca > cb;
  const auto la = opt_count_of(a, "last_at"), lb = opt_count_of(b, "last_at");
  // With equal counts, a row that has a time goes before one without, and two rows without one
  // tie.
  if (la.has_value() != lb.has_value()) return la.has_value();
  return la && *la > *lb;
}

std::vector<Json> problem_rows(const std::vector<ProblemTally>& tallies, const MemberNames& names) {
  std::vector<Json> rows;
  for (const auto& t : tallies)
    if (t.count >= (t.kind == "quota" ? 2u : 3u)) rows.push_back(problem_row(t, member_display_name(names, t.member)));
  // Stable, so rows equal in count and time stay in the order their problems first appeared.
  std::ranges::stable_sort(rows, problem_order);
  return rows;
}

std::vector<Json> scan_member_logs(const std::vector<Json>& records, uint64_t context_cap, const MemberNames& names,
                                   std::string_view boss) {
  Tallies tallies;
  std::unordered_map<std::string, PendingTool> pending;
  const uint64_t threshold = long_threshold(context_cap);
  auto occur = [&](const std::string& key, std::string_view kind, std::string title, std::string_view agent,
                   uint64_t ts, std::string_view example) {
    ProblemTally& t = tallies.find(key, kind);
    t.title = std::move(title);
    record_occurrence(t, agent, ts, example);
  };
  for (const Json& r : records) {
    const Json& kind_value = member_of(r, "kind");
    if (!kind_value.is_string()) continue;
    const std::string& kind = kind_value.get_ref<const std::string&>();
    const std::string agent = text_of(r, "agent");
    const std::string text = text_of(r, "text");
    const uint64_t ts = count_of(r, "ts");
    const Json& data = member_of(r, "data");
    if (kind == "tool") {
      const Json& id = member_of(data, "id");
      // A later call with the same id replaces the earlier one. The entry is not removed by its
      // result.
      if (id.is_string()) pending[id.get<std::string>()] = {text, text_of(data, "input")};
    } else if (kind == "error") {
      std::string sig = text_signature(text);
      // The member is part of the key, so the same error from two members is counted apart.
      occur("error|" + agent + "|" + sig, "errors", sig, agent, ts, text);
    } else if (kind == "limit") {
      if (is_true(data, "busy")) continue;
      std::string provider = text_of(data, "provider");
      // Keyed by provider alone: members who hit the same provider's limit add to one row, which
      // names the latest of them.
      occur("limit|" + provider, "quota", provider, agent, ts, text);
    } else if (kind == "usage") {
      const uint64_t context = count_of(member_of(data, "turn"), "context");
      // A cap of 0 gives a threshold of 0, which every usage record would reach, so the check is
      // off then. With a cap of 200000 it starts at 180000.
      if (context_cap == 0 || context < threshold) continue;
      occur("long|" + agent, "long", member_display_name(names, agent), agent, ts, std::to_string(context));
    } else if (kind == "approval") {
      const Json& state = member_of(data, "state");
      if (!state.is_string() || state.get<std::string>() != "denied") continue;
      const std::string args = dump_compact(member_of(data, "args"));
      occur("deny|" + agent + "|" + text + "|" + text_signature(args), "denied", text, agent, ts, text + " " + args);
    } else if (kind == "tool_result") {
      if (!is_true(data, "error")) continue;
      PendingTool call;
      if (const Json& id = member_of(data, "id"); id.is_string())
        if (auto it = pending.find(id.get<std::string>()); it != pending.end()) call = it->second;
      const std::string command = clean_command(call.input);
      const std::string output = text_signature(text);
      std::string failure;
      // Such output does not tell the cause, so the failure is grouped by its command instead of
      // its text.
      if (output.empty() || starts_with(output, "exit code") || starts_with(output, "$ ") ||
          starts_with(output, "> ")) {
        // The output is passed as empty, so a check run is dropped without a look for setup
        // faults, and so is a query command such as grep.
        if (ignorable_failure(command, "")) continue;
        failure = command_failure(command);
      } else {
        if (ignorable_failure(command, output)) continue;
        failure = output;
      }
      // For a tool "Bash" with input "npm run build" and result "exit code 1", the title is "Bash:
      // $ npm run" and the example "npm run build → exit code 1".
      std::string title = call.tool.empty() ? failure : call.tool + ": " + failure;
      std::string example = call.input.empty() ? text : call.input + " → " + text;
      occur("tool|" + agent + "|" + call.tool + "|" + failure, "tool_fails", std::move(title), agent, ts, example);
    }
  }
  std::vector<Json> rows = problem_rows(tallies.all(), names);
  // An empty boss id would match the records without an agent, as text_of gives an empty text for
  // them.
  if (!boss.empty() && !records.empty())
    if (auto row = boss_busy_row(records, names, boss)) rows.push_back(std::move(*row));
  return rows;
}

}  // namespace molvane::reports
