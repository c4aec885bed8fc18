/*
 * Serves the task board's tool calls: it reads a JSON request, decides whether the caller acts as
 * boss or as plain member, and lists, adds, updates, removes or picks. serve_tasks wraps
 * run_tasks_tool, which loads the team, builds the Caller and dispatches on the action; after a
 * successful add or update it also starts tasks that became ready. Requests pass through
 * read_task_fields and read_candidates before they reach the board. Board changes run in callbacks
 * or helpers that take the state and team id, so a Board or Task read earlier is a snapshot and is
 * read again after a change.
 */
#include "board/tool.hpp"

#include <algorithm>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "board/asks.hpp"
#include "board/best.hpp"
#include "board/handout.hpp"
#include "board/render.hpp"
#include "board/review.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/queue.hpp"

namespace molvane::board {

namespace {

// The refusal texts here are functions, not constants, so tr runs at each refusal instead of once
// at start-up.
std::string give_id() { return tr("ระบุ id ของงาน เช่น \"T3\"", "Give the task's id, e.g. \"T3\""); }

std::string only_boss_model() {
  return tr("มีแค่ boss หรือเจ้าของที่เลือกโมเดลของงานได้", "Only the boss or the owner chooses a task's model");
}

std::string only_boss_best() {
  return tr("มีแค่ boss หรือเจ้าของที่สั่งให้ลองงานหลายทางได้", "Only the boss or the owner can have a task tried several ways");
}

// best_ask: the owner picks among the attempts.
bool asks_owner(const Json& item) {
  // Only a JSON true counts; the text "true" or the number 1 reads as false. The type test has to
  // come before get<bool>, which throws on another type.
  return item.is_object() && item.contains("best_ask") && item["best_ask"].is_boolean() && item["best_ask"].get<bool>();
}

std::optional<std::string> opt_text(const Json& obj, std::string_view key) { return json_opt_str(obj, key); }

// A member of an object as it is; null when absent or when the value is no object.
Json field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// can_take and proof: a list of the text elements, or one text as a list of one.
std::vector<std::string> text_list(const Json& v) {
  // Elements that are not text are dropped without an error, so ["a", 3] gives ["a"], and a number
  // or an object gives an empty list.
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  }
  return out;
}

// Whoever may_act_as_boss turns down becomes a member. The id is kept for both kinds, because
// later steps compare it with assignees and attempt agents.
Caller make_caller(const config::Team& team, const std::string& id) {
  if (config::may_act_as_boss(team, id)) return {CallerKind::boss, id};
  return {CallerKind::member, id};
}

// Gives an empty string when the id is not among the team's agents, so messages built from it
// still work.
std::string member_name(const config::Team& team, const std::string& id) {
  const config::Agent* m = config::find_member(team.agents, id);
  return m ? m->name : "";
}

Json catalogue_of(app::AppState& state) { return asks_of(state).model_catalogue(state); }

Result<std::string> list_action(app::AppState& state, const config::Team& team, const Caller& caller,
                                const Json& args) {
  Board board = current_board(state, team.id);
  // Only a JSON true narrows the list to the caller's id; anything else passes nullopt, which asks
  // for no filter.
  bool mine = args.is_object() && args.contains("mine") && args["mine"].is_boolean() && args["mine"].get<bool>();
  return render_board(board.tasks, team.agents, mine ? std::optional<std::string>(caller.id) : std::nullopt);
}

// Adds one task or a batch in a single board change, then hands out what became ready and answers
// with the board's lines for the new tasks. The callback fills added, before and kept, which the
// steps after the change rely on.
Result<std::string> add_action(app::AppState& state, const std::string& team_id, const Caller& caller,
                               const Json& args) {
  std::vector<Json> items;
  // Without a non-empty tasks array the arguments themselves are the one task, so both forms share
  // the loop below.
  if (args.contains("tasks") && args["tasks"].is_array() && !args["tasks"].empty())
    for (const auto& x : args["tasks"]) items.push_back(x);
  else
    items.push_back(args);

  // The catalogue is fetched once for the whole batch, before the board change begins, and not at
  // all when no item names a model.
  bool any_model =
      std::any_of(items.begin(), items.end(), [](const Json& i) { return read_model_fields(i).has_value(); });
  Json catalogue = any_model ? catalogue_of(state) : Json::object();

  config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  // The boss rule and the git check depend on the caller and the team, not on the item, so the
  // first item with a non-empty best settles them for the batch and the loop stops.
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("best") || !item["best"].is_array() || item["best"].empty()) continue;
    if (caller.kind == CallerKind::member) return fail(only_boss_best());
    if (auto refusal = several_ways_git_check(state, team.cwd)) return fail(*refusal);
    break;
  }

  uint64_t now = now_ms(state);
  std::vector<uint32_t> added;
  StatusTable before;
  ReadyPairs kept;
  // An item that fails returns its error from the callback, and the outer TRY then leaves
  // add_action before anything is handed out.
  const auto saved = TRY(change_stored_board(state, team_id, [&](Board& board) -> Result<bool> {
    // Taken before the first add, so hand_out_ready can compare the saved board with the statuses
    // from before the batch.
    before = status_table(board);
    ReadyPairs pairs;
    for (const auto& item : items) {
      TaskFields fields = read_task_fields(item);
      if (auto mf = item.is_object() ? read_model_fields(item) : std::nullopt) {
        std::string member;
        if (item.contains("assignee") && item["assignee"].is_string())
          member = TRY(resolve_member(team, item["assignee"].get<std::string>()));
        if (caller.kind == CallerKind::member) return fail(only_boss_model());
        fields.model = TRY(choose_model(catalogue, team.agents, member, mf->first, mf->second));
      }
      // Replaces the deps from read_task_fields. The list of ids added so far goes along, so the
      // order of the items matters: the third item is read with the ids of the first two at hand.
      if (item.is_object() && item.contains("waits_on") && item["waits_on"].is_array())
        fields.deps = read_batch_waits_on(item["waits_on"], added);
      // An absent or empty best gives no candidates and the item is added as an ordinary task; a
      // list of the wrong length ends the batch with an error.
      auto candidates = TRY(read_candidates(field(item, "best")));
      if (candidates && trim_unicode(json_str(item, "assignee")).empty())
        return fail(tr("งานที่ลองหลายทางต้องมีผู้รับผิดชอบ (assignee): ทุกทางใช้บทบาทของสมาชิกคนนั้น",
                       "A task tried several ways needs an assignee: every attempt takes that member's role"));
      auto result = TRY(add_task(board, caller, team, fields, now));
      // TaskFields is read without best, so the candidates are attached to the stored task once
      // add_task has given it an id.
      if (candidates) find_task(board, result.id)->best = Best{.candidates = *candidates, .ask = asks_owner(item)};
      added.push_back(result.id);
      pairs.insert(pairs.end(), result.ready.begin(), result.ready.end());
    }
    // A pair noted after one add may no longer hold once later items are in. Only pairs the final
    // table confirms are kept: with (a, 4) and (b, 5) noted and a table that holds just 4 → a,
    // only (a, 4) remains.
    ReadyTable final_ready = ready_assigned(board.tasks);
    for (const auto& p : pairs) {
      auto it = final_ready.find(p.second);
      if (it != final_ready.end() && it->second == p.first) kept.push_back(p);
    }
    // Orders the hand-outs by task id, whatever order the adds reported them in.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return true;
  }));
  hand_out_ready(state, team_id, *saved, before, kept);

  // Read again after the hand-out, so the answer shows the board as it stands then and not as the
  // callback left it.
  Board now_board = current_board(state, team_id);
  std::string rendered = render_board(now_board.tasks, team.agents, std::nullopt);
  auto lines = split(rendered, '\n');
  std::vector<std::string> codes;
  for (auto id : added) codes.push_back(task_code(id));
  std::string text = tr("เพิ่มลงบอร์ดแล้ว:", "Added to the board:") + " " + join(codes, ", ") + "\n\n" +
                     (lines.empty() ? "" : lines[0]) + "\n";
  std::vector<std::string> shown;
  for (size_t i = 1; i < lines.size(); ++i)
    for (const auto& code : codes)
      if (lines[i].starts_with("- " + code + " ")) {
        shown.push_back(lines[i]);
        break;
      }
  text += join(shown, "\n") + "\n" + tr("(ดูทั้งบอร์ด: tasks action list)", "(the whole board: tasks action list)");
  return text;
}

// Handles three kinds of update in turn: a report from an attempt's own agent, a switch to several
// ways, and an ordinary field update. The first two return early. The ordinary one validates, runs
// the finishing gates, applies the change, then informs the boss.
Result<std::string> update_action(app::AppState& state, const config::Team& team, const Caller& caller,
                                  const Json& args) {
  auto id = parse_task_ref(field(args, "id"));
  if (!id) return fail(give_id());
  // current points into this snapshot, so board must stay alive as long as current is used. It is
  // null when the id is not on the board.
  const auto board = board_now(state, team.id);
  const Task* current = find_task(*board, *id);

  // An attempt member's update of its own task is its report.
  if (current && current->best &&
      std::any_of(current->best->attempts.begin(), current->best->attempts.end(),
                  [&](const Attempt& a) { return a.agent == caller.id; }))
    return report_attempt(state, team.id, caller.id, *id, json_str(args, "status"), json_str(args, "note"));

  // With candidates present this branch answers by itself: a status, note or title in the same
  // call is not read. A missing or empty best falls through to the ordinary update.
  auto candidates = TRY(read_candidates(field(args, "best")));
  if (candidates) {
    if (caller.kind == CallerKind::member) return fail(only_boss_best());
    if (auto refusal = several_ways_git_check(state, team.cwd)) return fail(*refusal);
    auto ready_for =
        TRY(set_several_ways(state, team.id, *id, Best{.candidates = *candidates, .ask = asks_owner(args)}));
    // A value here names the member to be told to leave the task, and the attempts start right
    // away. Without one nothing starts now, and the answer only promises a later start.
    if (ready_for) {
      post_system(
          state, team.id, *ready_for,
          task_code(*id) + ": " +
              tr("งานนี้จะให้คนอื่นลองหลายทางแทนแล้ว: ปล่อยไว้", "this task is now tried several ways by others: leave it"),
          runner::Wake::no);
      try_several_ways(state, team.id, *id);
    }
    return task_code(*id) + " " + tr("จะถูกลองหลายทางเมื่อเริ่มได้", "will be tried several ways when it can start");
  }

  TaskFields fields = read_task_fields(args);
  if (fields.proof) {
    // One unusable proof refuses the whole update, before any check runs or the board changes.
    auto bad = unusable_proofs(*fields.proof, app::project_folder(state, team.id));
    if (!bad.empty())
      return fail(tr("หลักฐานต้องเป็นไฟล์ที่มีอยู่ในโปรเจกต์ (path จากโฟลเดอร์โปรเจกต์) หรือลิงก์ https; ใช้ไม่ได้:",
                     "Proof must be a file in the project that is there (a path from the project folder) or an "
                     "https link; not usable:") +
                  " " + join(bad, ", "));
  }
  if (auto mf = read_model_fields(args)) {
    if (caller.kind == CallerKind::member) return fail(only_boss_model());
    std::string member;
    // A given assignee wins over the stored one even when blank: "  " leaves member empty, while a
    // missing assignee falls back to the task's current one.
    if (args.contains("assignee") && args["assignee"].is_string()) {
      std::string given = trim_unicode(args["assignee"].get<std::string>());
      if (!given.empty()) member = TRY(resolve_member(team, given));
    } else if (current) {
      member = current->assignee;
    }
    fields.model = TRY(choose_model(catalogue_of(state), team.agents, member, mf->first, mf->second));
  }
  // Runs ahead of the gates below, so an update that is not allowed is refused without running the
  // project's checks.
  TRY(check_task_update(*board_now(state, team.id), caller, team, *id, fields));

  Outcome outcome = Outcome::none;
  std::optional<ChecksVerdict> verdict;
  // read_task_fields has trimmed and lowercased the status, so " Done" also lands here. The gates
  // run in order: browser look, security gate, project checks; a refusal by either of the first
  // two returns with the board not yet updated.
  if (fields.status && (*fields.status == "done" || *fields.status == "review")) {
    const Asks& asks = asks_of(state);
    // The look is asked for only when the team wants proof first, has a preview address and a
    // browser is found; otherwise the step is skipped and does not block the task.
    if (team.proof_first && !trim_unicode(team.preview_url).empty() && asks.find_browser()) {
      Board look = current_board(state, team.id);
      const Task* t = find_task(look, *id);
      // The screenshot must come from the assignee, even when the boss sets the status; the caller
      // stands in only for a task without an assignee.
      std::string member = t && !t->assignee.empty() ? t->assignee : caller.id;
      // Takes the later time, so a look from before the current round of work is not asked for:
      // created 100 and doing_since 250 give 250.
      uint64_t since = t ? std::max(t->created, t->doing_since) : 0;
      if (!asks.took_screenshot_since(state, team.id, member, since))
        return fail(
            tr("ยังไม่ได้: โปรเจกต์นี้ให้ดูในเบราว์เซอร์ก่อน เรียก crew → check_in_browser (หน้าที่งานนี้เกี่ยวข้อง) "
               "แล้วตั้งสถานะอีกครั้ง",
               "Not yet: this project asks for a look in the browser first. Call crew → check_in_browser (the "
               "page this task is about), then set the status again."));
    }
    if (auto refusal = security_gate_step(state, team, caller, *id)) return fail(*refusal);
    // No verdict leaves the outcome at none, which is answered as a plain update without the words
    // about checks.
    verdict = checks_step(state, team, caller, *id);
    if (verdict && verdict->passed) {
      outcome = Outcome::passed;
    } else if (verdict) {
      outcome = Outcome::failed;
      // A failed check does not drop the update. It is rewritten to doing with the last non-blank
      // output line as its note, cut to 200 characters, and still applied below so the failure is
      // recorded.
      fields.status = "doing";
      fields.note = tr("ตรวจไม่ผ่าน:", "Checks failed:") + " " + cut_chars(last_nonblank_line(verdict->output), 200);
    }
  }

  uint32_t fails = TRY(apply_task_update_with_checks(state, team.id, caller, *id, fields, outcome));
  const auto after = board_now(state, team.id);
  // Looked up again because current belongs to the older snapshot; the messages below must show
  // the stored status, note and need.
  const Task* t = find_task(*after, *id);
  if (!t) return fail(fill_text("ไม่มีงาน {} บนบอร์ด", "There is no task {} on the board", {task_code(*id)}));

  // Equality, not "at least": a count of 3 does not repeat the advice. Nothing is posted when the
  // boss is the assignee.
  if (fails == 2 && !team.boss_id.empty() && t->assignee != team.boss_id) {
    // Falls back in steps: the task's own model and effort, then the assignee's model text, then a
    // general phrase. Trimming makes two empty fields count as empty despite the space between
    // them.
    std::string model = trim_unicode(t->model + " " + t->effort);
    if (model.empty())
      if (const config::Agent* m = config::find_member(team.agents, t->assignee)) model = member_model_text(*m);
    if (model.empty()) model = tr("โมเดลของสมาชิก", "the member's model");
    post_system(state, team.id, team.boss_id,
                fill_text("{} ({}) ตรวจของโปรเจกต์ไม่ผ่านมา {} ครั้งแล้ว โดยรันบน {} ถ้ายากกว่าที่คิด ให้ใช้โมเดลที่เก่งกว่าหรือเพิ่ม "
                          "effort (crew → tasks update: id, model, effort, why_model) หรือแบ่งเป็นงานย่อย",
                          "{} ({}) has failed the project's checks {} times, running on {}. If it is harder than it "
                          "looked, give it a stronger model or more effort (crew → tasks update: id, model, effort, "
                          "why_model), or split it into smaller tasks.",
                          {task_code(t->id), t->title, std::to_string(fails), model}),
                runner::Wake::no);
  }
  // Only a member's change is reported, since the boss needs no message about their own. A task
  // sent back to doing by failed checks matches none of these statuses. Only blocked wakes the
  // boss, as that is where help is needed.
  if (caller.kind == CallerKind::member && !team.boss_id.empty() &&
      (t->status == "done" || t->status == "review" || t->status == "blocked")) {
    std::string note = t->note.empty() ? "" : ": " + t->note;
    std::string need =
        t->status == "blocked" && !t->need.empty() ? " \u00b7 " + tr("ต้องการ:", "needs:") + " " + t->need : "";
    post_system(state, team.id, team.boss_id,
                fill_text("{} ตั้งงาน {} ({}) เป็น {}{}{}", "{} set task {} ({}) to {}{}{}",
                          {member_name(team, caller.id), task_code(t->id), t->title, t->status, note, need}),
                t->status == "blocked" ? runner::Wake::yes : runner::Wake::no);
  }
  std::string notice = next_task_notice(state, team.id, caller, *id);
  // none and passed return here; failed leaves the switch for the error below. That outcome is set
  // only together with a verdict, so verdict has a value there.
  switch (outcome) {
    case Outcome::none:
      return fill_text("{} {} → {}{}", "{} {} → {}{}",
                       {tr("อัปเดตแล้ว:", "Updated:"), task_code(t->id), t->status, notice});
    case Outcome::passed:
      return fill_text(
          "{} {} → {} · {}{}", "{} {} → {} · {}{}",
          {tr("อัปเดตแล้ว:", "Updated:"), task_code(t->id), t->status, tr("ตรวจผ่าน", "checks passed"), notice});
    case Outcome::failed:
      break;
  }
  return fail(fill_text("ยังไม่เสร็จ: การตรวจของโปรเจกต์ (`{}`) ไม่ผ่านกับงานของคุณ {} จึงยังอยู่ที่ doing แก้สิ่งที่ไม่ผ่าน "
                        "แล้วตั้งใหม่อีกครั้ง",
                        "Not finished: the project's checks (`{}`) failed on your work, so {} stays in doing. Fix what "
                        "failed, then set it again.",
                        {trim_unicode(team.check_cmd), task_code(*id)}) +
              "\n\n" + verdict->output);
}

Result<std::string> remove_action(app::AppState& state, const std::string& team_id, const Caller& caller,
                                  const Json& args) {
  auto id = parse_task_ref(field(args, "id"));
  if (!id) return fail(give_id());
  // The caller goes into remove_task along with the id, and an error from the change leaves
  // through TRY, so the text below is reached only when the change succeeded.
  TRY(change_board(state, team_id,
                   [&](Board& board, const config::Team&, uint64_t) { return remove_task(board, caller, *id); }));
  return tr("ลบออกจากบอร์ดแล้ว:", "Removed from the board:") + " " + task_code(*id);
}

}  // namespace

// Keeps "not given" apart from "given but empty": an absent key leaves its field unset, while
// waits_on [] sets an empty list. It does not read model or best; the callers handle those.
TaskFields read_task_fields(const Json& value) {
  TaskFields f;
  if (!value.is_object()) return f;
  f.title = opt_text(value, "title");
  f.detail = opt_text(value, "detail");
  if (auto s = opt_text(value, "status")) f.status = ascii_lower(trim_unicode(*s));
  f.assignee = opt_text(value, "assignee");
  if (value.contains("waits_on") && value["waits_on"].is_array()) {
    std::vector<uint32_t> deps;
    // References that do not parse are skipped, so ["T3", "?"] still yields a list with 3.
    for (const auto& x : value["waits_on"])
      if (auto n = parse_task_ref(x)) deps.push_back(*n);
    f.deps = std::move(deps);
  }
  f.note = opt_text(value, "note");
  f.why_model = opt_text(value, "why_model");
  f.need = opt_text(value, "need");
  // Presence alone sets the field, so a can_take of 5 gives a set but empty list.
  if (value.contains("can_take")) f.open_to = text_list(value["can_take"]);
  if (value.contains("proof")) f.proof = text_list(value["proof"]);
  return f;
}

// Has three outcomes: no candidates for a missing or empty list, an error for 1 or more than 3
// entries or a bad ai or effort, and otherwise the 2 or 3 candidates in the order given.
Result<std::optional<std::vector<Candidate>>> read_candidates(const Json& value) {
  if (!value.is_array() || value.empty()) return std::optional<std::vector<Candidate>>{};
  if (value.size() == 1 || value.size() > 3)
    return fail(tr("best ต้องมี 2 หรือ 3 ทางเลือก", "best needs 2 or 3 candidates"));
  std::vector<Candidate> out;
  for (const auto& e : value) {
    // Inside the loop this lambda hides the free function field. It trims before cutting to 80
    // characters, so leading spaces do not use up the limit.
    auto field = [&](const char* key) { return cut_chars(trim_unicode(json_str(e, key)), 80); };
    Candidate c{field("member"), field("ai"), field("model"), field("effort")};
    // An empty ai or effort is accepted as "not chosen". Effort must match exactly, so "High" is
    // refused; member and model are not checked here.
    if (!c.ai.empty() && !parse_ai(c.ai))
      return fail(tr("ai ต้องเป็น claude, codex, gemini หรือ opencode", "ai must be claude, codex, gemini or opencode"));
    static constexpr std::string_view efforts[] = {"low", "medium", "high", "xhigh", "max"};
    if (!c.effort.empty() && std::find(std::begin(efforts), std::end(efforts), c.effort) == std::end(efforts))
      return fail(
          tr("effort ต้องเป็น low, medium, high, xhigh หรือ max", "effort must be low, medium, high, xhigh or max"));
    out.push_back(std::move(c));
  }
  return std::optional<std::vector<Candidate>>(std::move(out));
}

Result<std::string> run_tasks_tool(app::AppState& state, const std::string& team_id, const std::string& caller_id,
                                   const Json& args) {
  config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
  Caller caller = make_caller(team, caller_id);
  // A call without an action lists the board, so the default changes nothing.
  std::string action = json_str(args, "action", "list");
  if (action == "list") return list_action(state, team, caller, args);
  if (action == "add") return add_action(state, team_id, caller, args);
  if (action == "update") return update_action(state, team, caller, args);
  if (action == "remove") return remove_action(state, team_id, caller, args);
  if (action == "pick") {
    // The kind is tested before the id is parsed, so a member gets this refusal even with a bad
    // id.
    if (caller.kind == CallerKind::member)
      return fail(tr("มีแค่ boss หรือเจ้าของที่เลือกทางที่ลองได้", "Only the boss or the owner picks an attempt"));
    auto id = parse_task_ref(field(args, "id"));
    if (!id) return fail(give_id());
    return pick_attempt_locked(state, team_id, *id, json_str(args, "attempt"), json_str(args, "why"), "boss");
  }
  return fail(fill_text("ไม่รู้จัก action '{}': ใช้ list, add, update หรือ remove",
                        "Unknown action '{}': use list, add, update or remove", {action}));
}

Result<std::string> serve_tasks(app::AppState& state, const std::string& team, const std::string& caller,
                                const Json& args) {
  auto answer = run_tasks_tool(state, team, caller, args);
  std::string action = json_str(args, "action");
  // Runs after the answer is made and only when it is a success; an update that ends in failed
  // checks is an error and starts nothing.
  if (answer && (action == "add" || action == "update")) start_ready_tasks(state, team);
  return answer;
}

}  // namespace molvane::board
