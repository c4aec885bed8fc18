/*
 * Lets a member's tool call through, or holds its thread until someone decides. ask_approval first
 * tries the member's standing rules and the project's access level, then puts an entry in the
 * shared approvals map and waits. Deciding, stopping and cancelling all take the entry out of that
 * map under its lock, so a request is settled once. Answers are sent and entries destroyed after
 * the lock is released; an entry destroyed without an answer wakes its thread as "Cancelled". The
 * page command and the automatic answering both go through decide_approval.
 */
#include "runner/approvals.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "agents/parse.hpp"
#include "app/commands.hpp"
#include "bridge/access.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "frame/i18n.hpp"
#include "runner/events.hpp"
#include "runner/log.hpp"
#include "runner/seams.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

using app::AppState;
using app::Args;

namespace {

constexpr size_t args_limit = 60000;

// These manage_team actions need a decision each time: rule_matches does not let a rule cover
// them, and add_standing_rule does not store one for them.
bool unsafe_action(std::string_view action) {
  return action == "new_project" || action == "move_project" || action == "remove_member";
}

// The text between `open` and `close` when `rule` is at least `min` long and has both ends.
std::optional<std::string_view> inside(std::string_view rule, std::string_view open, std::string_view close,
                                       size_t min) {
  // The minimum must be at least both ends together, or the subtraction below would wrap around.
  // For "Bash(" and ":*)" that is 5 + 3 = 8, so "Bash(git:*)" gives "git" and "Bash(:*)" gives an
  // empty text.
  if (rule.size() < min || !starts_with(rule, open) || !ends_with(rule, close)) return std::nullopt;
  return rule.substr(open.size(), rule.size() - open.size() - close.size());
}

// Works on decoded characters, because a Unicode space can take several bytes.
std::string trim_leading_unicode(std::string_view text) {
  std::u32string chars = utf8_decode(text);
  size_t first = 0;
  while (first < chars.size() && is_unicode_space(chars[first])) ++first;
  return utf8_encode(std::u32string_view(chars).substr(first));
}

// A prefix rule speaks for one command only, and any of these can add a second one or redirect it,
// as in "git status; other". Quotes are not looked at, so an operator inside a quoted text counts
// too and the request goes on to the next check.
bool has_shell_operator(std::string_view command) {
  return command.find_first_of("<>\n\r&;`|") != std::string_view::npos || command.find("$(") != std::string_view::npos;
}

// One side of an answer channel: the asking thread waits on it; the pending entry holds the
// sending end, and dropping that end unanswered closes it.
struct AnswerSlot {
  // Guards both fields below. The waiting thread tests them under it, so a change cannot slip in
  // between its test and its sleep.
  Mutex mutex;
  std::condition_variable changed;
  std::optional<ApprovalAnswer> answer GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
};

class AnswerEnd {
 public:
  explicit AnswerEnd(std::shared_ptr<AnswerSlot> slot) : slot_(std::move(slot)) {}
  AnswerEnd(const AnswerEnd&) = delete;
  AnswerEnd& operator=(const AnswerEnd&) = delete;
  // Runs after an answered request as well. That does no harm, because the waiting thread looks at
  // the answer before it looks at closed.
  ~AnswerEnd() {
    {
      MutexLock g(slot_->mutex);
      slot_->closed = true;
    }
    slot_->changed.notify_all();
  }
  void send(ApprovalAnswer answer) {
    {
      MutexLock g(slot_->mutex);
      // The first answer stays; a later one is ignored.
      if (!slot_->answer) slot_->answer = std::move(answer);
    }
    slot_->changed.notify_all();
  }

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

void alert(AppState& state, WaitingAlert kind) { tell(state, WaitingChanged{kind}); }

void emit_approvals(AppState& state) { app::emit(state, "approvals", list_approvals(state)); }

// Removes a pending entry unanswered (its request ends "Cancelled") and tells the page.
void drop_pending(AppState& state, const std::string& id) {
  std::optional<PendingApproval> dropped;
  {
    auto approvals = state_of(state).approvals.lock();
    // No entry means the request was already settled elsewhere, so there is nothing to close or
    // announce.
    auto node = approvals->extract(id);
    if (!node) return;
    dropped = std::move(node.mapped());
  }
  // Destroys the entry, and with it the sending end, after the approvals lock is released. This is
  // what wakes the asking thread.
  dropped.reset();
  emit_approvals(state);
  alert(state, WaitingAlert::recount);
}

void log_settled(AppState& state, std::string_view team, std::string_view agent, std::string_view tool,
                 const std::string& id, const ApprovalAnswer& answer) {
  Json data = Json::object();
  // The same id as in the "pending" record, so the two log entries can be paired.
  data["id"] = id;
  data["state"] = answer.allowed ? "allowed" : "denied";
  data["note"] = answer.note;
  append_event(state, team, agent, "approval", std::string(tool), std::move(data));
}

// The rule an "always:" decision asks for, in its stored form.
std::string normalised_rule(std::string rule, const std::string& action, const std::string& command) {
  // The order matters, as each test returns at once. "run_preview(*)" becomes the bare name, which
  // covers every command, while the bare name is narrowed to the command being asked about. A bare
  // "manage_team" is likewise narrowed to its action.
  if (rule == "run_preview(*)") return "run_preview";
  if (rule == "run_preview") return "run_preview(" + command + ")";
  if (rule == "manage_team") return "manage_team(" + action + ")";
  return rule;
}

void add_standing_rule(AppState& state, const PendingApproval& pending, std::string rule) {
  const Json& args = pending.record.is_object() && pending.record.contains("args") ? pending.record["args"] : Json();
  const std::string action = json_str(args, "action");
  rule = normalised_rule(std::move(rule), action, json_str(args, "command"));
  // An empty rule would stand in the member's list covering nothing.
  bool add = !rule.empty() && !(rule.size() > 11 && starts_with(rule, "manage_team(") && unsafe_action(action));
  if (add) {
    auto cfg = facts_of(state).config.lock();
    config::Team* team = config::find_team(cfg->teams, pending.team);
    config::Agent* member = team ? config::find_member(team->agents, pending.agent) : nullptr;
    if (member) {
      auto& rules = member->allowed_tools;
      // The bare rule covers every preview command, so the single-command rules are dropped as
      // redundant.
      if (rule == "run_preview")
        std::erase_if(rules, [](const std::string& r) { return starts_with(r, "run_preview("); });
      if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
    }
  }
  // Called after the configuration lock is released, as it sits outside the block that takes it.
  app::persist_config(state);
}

}  // namespace

bool rule_matches(std::string_view rule, std::string_view tool, const Json& args) {
  // Tested before the plain comparison below, so a bare "manage_team" in the list does not cover
  // every action. Only a rule naming the very action does.
  if (tool == "manage_team") {
    const std::string action = json_str(args, "action");
    if (unsafe_action(action)) return false;
    auto named = inside(rule, "manage_team(", ")", 13);
    return named && *named == action;
  }
  if (rule == tool) return true;
  if (auto command = inside(rule, "run_preview(", ")", 13)) {
    if (tool != "run_preview" || !args.is_object()) return false;
    auto it = args.find("command");
    // The whole command must be equal; unlike the Bash form, there is no prefix here.
    return it != args.end() && it->is_string() && it->get<std::string>() == *command;
  }
  if (auto prefix = inside(rule, "Bash(", ":*)", 8)) {
    if (tool != "Bash") return false;
    const std::string command = trim_leading_unicode(json_str(args, "command"));
    if (has_shell_operator(command)) return false;
    // The prefix has to end at a word: "Bash(git:*)" covers "git" and "git status" but not "gitk".
    return command == *prefix || starts_with(command, std::string(*prefix) + " ");
  }
  return false;
}

ApprovalAnswer ask_approval(AppState& state, std::string_view team, std::string_view agent, std::string_view tool,
                            const Json& args, std::stop_token stop) {
  std::optional<config::Team> project;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    const config::Agent* member = t ? config::find_member(t->agents, agent) : nullptr;
    if (member) {
      for (const auto& rule : member->allowed_tools)
        if (rule_matches(rule, tool, args)) return {true, ""};
      // Copied only when the member exists, which is why the lookup in the copy below can be used
      // without a null check.
      project = *t;
    }
  }
  // The guard looks at the file system, so it judges a copy with the configuration lock released.
  if (project) {
    const config::Agent* member = config::find_member(project->agents, agent);
    if (bridge::check_tool_access(*project, *member, tool, args, home_dir(),
                                  bridge::guard_places(facts_of(state).data_dir)))
      return {true, ""};
  }

  std::string id = random_uuid();
  std::erase(id, '-');
  // The checks above saw the full arguments. From here on the record and the log carry the
  // shortened ones, and "clipped" tells the page that something was left out.
  Json shortened = agents::shorten_json(args, args_limit);
  const bool clipped = shortened != args;
  Json record = Json::object();
  record["id"] = id;
  record["team"] = std::string(team);
  record["agent"] = std::string(agent);
  record["tool"] = std::string(tool);
  record["args"] = shortened;
  record["clipped"] = clipped;
  record["ts"] = clock_ms(state);

  auto slot = std::make_shared<AnswerSlot>();
  {
    // The end is moved into the entry's callback, and this block leaves no other owner behind. If
    // the asking thread kept one, removing the entry would not close the slot and the wait below
    // would not finish.
    auto end = std::make_shared<AnswerEnd>(slot);
    PendingApproval pending{
        .record = record,
        .team = std::string(team),
        .agent = std::string(agent),
        .answer =
            [end = std::move(end)](const Json& decision) {
              end->send({.allowed = decision.is_object() && decision.value("allowed", false),
                         .note = json_str(decision, "note")});
            },
    };
    (*state_of(state).approvals.lock())[id] = std::move(pending);
  }
  // The exit cancels what is pending; a request that arrives after it must not wait for ever.
  if (facts_of(state).closing) drop_pending(state, id);

  Json data = Json::object();
  data["id"] = id;
  data["state"] = "pending";
  data["args"] = std::move(shortened);
  append_event(state, team, agent, "approval", std::string(tool), std::move(data));
  emit_approvals(state);
  alert(state, WaitingAlert::new_item);

  std::string member_name, team_name;
  {
    // Looked up again, since the project or member may have been removed or renamed since the
    // first check. A name that is gone stays empty.
    auto cfg = facts_of(state).config.lock();
    if (const config::Team* t = config::find_team(cfg->teams, team)) {
      team_name = t->name;
      if (const config::Agent* m = config::find_member(t->agents, agent)) member_name = m->name;
    }
  }
  if (heard<OwnerNotice>(state))
    tell(state, OwnerNotice{team_name,
                            member_name + " " + tr("ขออนุญาตใช้", "asks to use") + " " + std::string(tool),
                            {.kind = NoticeReply::Kind::approval, .id = id},
                            {.key = "approvalAsks",
                             .values = {{"name", member_name}, {"tool", std::string(tool)}},
                             .team = std::string(team)}});

  ApprovalAnswer answer;
  {
    // Must be created before the slot's mutex is taken. If the stop was already requested, the
    // callback runs right here on this thread and closes the slot, which needs that same mutex.
    // Declared first, it is also destroyed last, so waiting for a running callback happens with
    // the mutex free.
    std::stop_callback on_stop(stop, [&state, &id] { drop_pending(state, id); });
    AnswerSlot& s = *slot;
    MutexLock lock(s.mutex);
    s.changed.wait(lock.unique(), [&]() REQUIRES(s.mutex) { return s.answer || s.closed; });
    // The answer is looked at first, because decide_approval sends it and then destroys the entry,
    // so both can be set by the time this thread wakes.
    answer = s.answer ? *s.answer : ApprovalAnswer{false, tr("ยกเลิก", "Cancelled")};
  }
  log_settled(state, team, agent, tool, id, answer);
  return answer;
}

bool decide_approval(AppState& state, std::string_view id, std::string_view decision, std::string_view note) {
  std::optional<PendingApproval> pending;
  {
    auto approvals = state_of(state).approvals.lock();
    // Whoever takes the entry out decides it. A second caller, or one with an unknown id, gets
    // false and changes nothing.
    auto node = approvals->extract(std::string(id));
    if (!node) return false;
    pending = std::move(node.mapped());
  }
  // The rule starts after the seven characters of "always:", so "always:Bash(git:*)" asks for
  // "Bash(git:*)". It is stored before the answer goes out, so the member's next request already
  // meets it.
  if (decision.size() > 6 && starts_with(decision, "always:"))
    add_standing_rule(state, *pending, std::string(decision.substr(7)));

  // Every decision other than "deny" allows the request, which is how the "always:" forms allow it
  // too.
  ApprovalAnswer answer{.allowed = true, .note = std::string(note)};
  if (decision == "deny") {
    answer.allowed = false;
    if (answer.note.empty()) answer.note = tr("เจ้าของไม่อนุญาต", "The owner did not allow it");
  }
  if (pending->answer) pending->answer(Json{{"allowed", answer.allowed}, {"note", answer.note}});
  pending.reset();
  emit_approvals(state);
  alert(state, WaitingAlert::recount);
  return true;
}

Json list_approvals(AppState& state) { return approval_records(state); }

void cancel_approvals(AppState& state) {
  std::map<std::string, PendingApproval> dropped;
  // The map's lock lasts only for the swap, and the entries are then destroyed without it.
  std::swap(dropped, *state_of(state).approvals.lock());
  if (dropped.empty()) return;
  dropped.clear();  // outside the lock: each waiting request wakes "Cancelled"
  emit_approvals(state);
  alert(state, WaitingAlert::recount);
}

void cancel_member_approvals(AppState& state, std::string_view team, std::string_view agent) {
  std::vector<PendingApproval> dropped;
  {
    auto approvals = state_of(state).approvals.lock();
    for (auto it = approvals->begin(); it != approvals->end();) {
      if (it->second.team == team && it->second.agent == agent) {
        // Moved out and not destroyed on the spot, since destroying an entry wakes its thread
        // while this lock would still be held.
        dropped.push_back(std::move(it->second));
        it = approvals->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (dropped.empty()) return;
  dropped.clear();  // outside the lock: each waiting request wakes "Cancelled"
  emit_approvals(state);
  alert(state, WaitingAlert::recount);
}

void resume_goal_rounds(AppState& state) {
  // The ids are gathered first, so the listeners run without the configuration lock.
  std::vector<std::string> teams;
  {
    auto cfg = facts_of(state).config.lock();
    for (const auto& t : cfg->teams)
      if (t.autopilot) teams.push_back(t.id);
  }
  for (const auto& t : teams) tell(state, GoalCheckDue{t});
}

// Splits at the first "@": "allow@250" gives "allow" after 250 ms, and "allow@+5" gives 5. A
// number with anything else in it, as in "allow@5x", is dropped and the delay stays 0.
AutoApprove parse_auto_approve(std::string_view value) {
  auto at = value.find('@');
  if (at == std::string_view::npos) return {std::string(value), 0};
  AutoApprove out{std::string(value.substr(0, at)), 0};
  std::string_view number = value.substr(at + 1);
  if (starts_with(number, "+")) number.remove_prefix(1);
  uint64_t ms = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
  if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) out.delay_ms = ms;
  return out;
}

void auto_approve_loop(std::shared_ptr<AppState> state, AutoApprove setting, std::stop_token stop) {
  Clock& clock = *facts_of(*state).clock;
  // The cap keeps the value within the signed range the clock takes.
  const auto delay = static_cast<int64_t>(std::min<uint64_t>(setting.delay_ms, 1ULL << 40));
  for (;;) {
    if (!clock.wait_ms(500, stop)) return;
    Json pending = list_approvals(*state);
    if (pending.empty()) continue;
    // One delay for the whole list just read. Requests that come in during it wait for the next
    // pass, and those settled during it are skipped by decide_approval.
    if (delay > 0 && !clock.wait_ms(delay, stop)) return;
    for (const auto& a : pending) decide_approval(*state, json_str(a, "id"), setting.decision, "selftest");
  }
}

Result<void> start_auto_approve(const std::shared_ptr<AppState>& state) {
  const auto& value = facts_of(*state).run_mode.autoapprove;
  // An unset, empty or badly encoded setting is not an error; the desk simply starts without this
  // thread.
  if (!value || value->empty() || !is_valid_utf8(*value)) return ok();
  // Answering for the owner is for test copies only; a real desk never does it.
  if (!facts_of(*state).run_mode.test_copy()) return ok();
  AutoApprove setting = parse_auto_approve(*value);
  std::fprintf(stderr, "molvane: MOLVANE_AUTOAPPROVE is set: every approval is answered \"%s\" without the owner\n",
               setting.decision.c_str());
  return start_thread(*state, ThreadKind::auto_approve,
                      [s = state, setting](std::stop_token stop) { auto_approve_loop(s, setting, stop); });
}

std::vector<app::CommandRow> approval_command_rows() {
  return {
      {"resolve_approval",
       app::Mode::immediate,
       {"id", "decision", "note"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string id = TRY(args.text("id"));
         std::string decision = TRY(args.text("decision"));
         std::string note = TRY(args.text("note"));
         // The result is not looked at: if the request was settled a moment earlier, the page
         // still gets a plain success.
         decide_approval(state, id, decision, note);
         resume_goal_rounds(state);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::runner
