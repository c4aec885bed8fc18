/*
 * Works out the model and effort a member runs on for one turn. The order decides which source
 * wins: the task's own values, then the model of an open Codex conversation, then the effort
 * defaults, and last the team's cap over whatever was chosen. The pure steps take the member by
 * value and return a changed copy, while turn_settings and keep_codex_model also read and write
 * the run table and the configuration, taking one lock at a time.
 */
#include "runner/turn_settings.hpp"

#include <array>

#include "core/text.hpp"
#include "runner/asks.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

namespace {

// The index is the rank, so the words must stay ordered from weakest to strongest.
constexpr std::array<std::string_view, 6> effort_words = {"minimal", "low", "medium", "high", "xhigh", "max"};

// Matched as substrings of lowered text, so entries must be lower case, and "rename" also matches
// "Renamed".
constexpr std::array<std::string_view, 18> light_words = {
    "readme",     "docs", "documentation", "typo",   "rename", "changelog", "translate", "translation", "format the",
    "formatting", "lint", "comment",       "เอกสาร", "คำผิด",   "เปลี่ยนชื่อ",   "แปล",       "จัดรูปแบบ",     "คอมเมนต์"};

// One of these outweighs the light words: "Fix typo in security docs" isn't light.
constexpr std::array<std::string_view, 11> heavy_words = {"design",     "architecture", "security", "bug",
                                                          "migrate",    "migration",    "refactor", "ออกแบบ",
                                                          "ความปลอดภัย", "บั๊ก",           "ย้ายระบบ"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool claude_or_codex(config::Provider p) { return p == config::Provider::claude || p == config::Provider::codex; }

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

std::optional<int> effort_rank(std::string_view word) {
  std::string lowered = ascii_lower(trim(word));
  for (size_t i = 0; i < effort_words.size(); ++i)
    if (lowered == effort_words[i]) return static_cast<int>(i);
  return std::nullopt;
}

// The task's effort isn't looked at here; apply_effort_rules checks that it is blank. The detail
// can rule a task out but can't make it light.
bool is_light_task(const BoardTask& task) {
  std::string title = ascii_lower(task.title);
  std::string detail = ascii_lower(task.detail);
  return contains_any(title, light_words) && !contains_any(title, heavy_words) && !contains_any(detail, heavy_words);
}

std::vector<uint32_t> batch_tasks(const std::vector<Inbox>& batch) {
  std::vector<uint32_t> out;
  for (const auto& m : batch)
    if (m.task != 0) out.push_back(m.task);
  return out;
}

std::string capped_effort(std::string_view effort, std::string_view cap, config::Provider provider) {
  auto cap_rank = effort_rank(cap);
  // A blank or unknown cap word means no cap.
  if (!cap_rank) return std::string(effort);
  std::string cap_word(effort_words[static_cast<size_t>(*cap_rank)]);
  if (blank(effort)) return claude_or_codex(provider) ? cap_word : std::string(effort);
  auto rank = effort_rank(effort);
  // With the cap "medium" (2), "high" (3) becomes "medium" and "low" (1) stays. A word without a
  // rank can't be compared and stays too.
  if (rank && *rank > *cap_rank) return cap_word;
  return std::string(effort);
}

config::Agent apply_task_settings(config::Agent member, const std::optional<BoardTask>& task) {
  if (task && (!task->model.empty() || !task->effort.empty()) &&
      task->model_ai == config::provider_word(member.provider)) {
    if (!task->model.empty()) member.model = task->model;
    if (!task->effort.empty()) member.effort = task->effort;
  }
  return member;
}

config::Agent apply_effort_rules(const config::Team& team, config::Agent member, const std::optional<BoardTask>& task) {
  // This replaces even an effort set on the member: "high" becomes "low" for a light task. A boss
  // on such a task stays at "low", since the next rule fills only blank efforts.
  if (task && blank(task->effort) && is_light_task(*task) && claude_or_codex(member.provider)) member.effort = "low";
  if (member.id == team.boss_id && blank(member.effort) && claude_or_codex(member.provider)) member.effort = "medium";
  // Last, so that it also covers the defaults above: with the cap "low", the boss's "medium" comes
  // down to "low".
  member.effort = capped_effort(member.effort, team.effort_cap, member.provider);
  return member;
}

namespace {

// An open Codex conversation stays on the model it runs on unless the owner changed the member's
// model since; the pair is kept in the run state and, across restarts, in session_model.
void keep_codex_model(app::AppState& state, const config::Team& team, const config::Agent& member,
                      config::Agent& turn) {
  const std::string key = member_key(team.id, member.id);
  // The model set on the member itself; turn.model may already hold the task's.
  const std::string own_model(trim(member.model));
  if (!member.session_id.empty()) {
    std::string shown;
    std::string configured;
    {
      auto runs = state_of(state).runs.lock();
      auto it = runs->find(key);
      if (it != runs->end()) shown = it->second.model;
    }
    // The stored form is the model in use, a tab, then the member's own model at that time.
    // Without a tab both count as unknown.
    auto tab = member.session_model.find('\t');
    std::string stored_shown = tab == std::string::npos ? std::string() : member.session_model.substr(0, tab);
    std::string stored_configured = tab == std::string::npos ? std::string() : member.session_model.substr(tab + 1);
    if (shown.empty()) {
      shown = stored_shown;
      configured = stored_configured;
    } else if (shown == stored_shown) {
      // The run state keeps only the shown model; session_model is written with every change of
      // the pair, so it holds the configured model that goes with it.
      configured = stored_configured;
    }
    // Say a task ran the conversation on m1 while the member was set to m2, which stores m1 and
    // m2. A later turn stays on m1, even if its task names another model, while the member is
    // still set to m2. Once the member is set to m3, the pair no longer matches and the turn's own
    // choice stands.
    if (!shown.empty() && trim(turn.model) != shown && own_model == configured) turn.model = shown;
  }
  std::string turn_model(trim(turn.model));
  // With no model named there is nothing to record, and the earlier pair stays.
  if (turn_model.empty()) return;
  {
    auto runs = state_of(state).runs.lock();
    (*runs)[key].model = turn_model;
  }
  std::string pair = turn_model + "\t" + own_model;
  // Saves a configuration write on turns that change nothing.
  if (pair == member.session_model) return;
  // The member is looked up again by id because the caller's copy may be out of date. If it is
  // gone, nothing is saved.
  bool changed = facts_of(state).config.with([&](config::Config& c) {
    auto* t = config::find_team(c.teams, team.id);
    auto* m = t ? config::find_member(t->agents, member.id) : nullptr;
    if (!m) return false;
    m->session_model = pair;
    return true;
  });
  if (changed) app::persist_config(state);
}

}  // namespace

TurnSettings turn_settings(app::AppState& state, const config::Team& team, const config::Agent& member,
                           const std::vector<Inbox>& batch, const Asks& asks) {
  TurnSettings out;
  out.task = asks.current_task(facts_of(state).data_dir, team.id, member.id, batch_tasks(batch));
  {
    // Written on turns without a task too, where 0 replaces the number of an earlier one.
    auto runs = state_of(state).runs.lock();
    (*runs)[member_key(team.id, member.id)].task = out.task ? out.task->id : 0;
  }
  config::Agent turn = apply_task_settings(member, out.task);
  // Needs both versions: member for the owner's own model and stored pair, turn for the model to
  // adjust.
  if (member.provider == config::Provider::codex) keep_codex_model(state, team, member, turn);
  out.member = apply_effort_rules(team, std::move(turn), out.task);
  out.settings = facts_of(state).config.lock()->settings;
  return out;
}

}  // namespace molvane::runner
