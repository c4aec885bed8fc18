/*
 * Applies add, update and remove requests to an in-memory board, refusing what the caller or the
 * task's state does not allow. Each of the three records the ready table before it changes the
 * tasks and returns the difference afterwards, so callers learn which assignees have new work.
 * Checks that can refuse come before the first write to the board; an update is built on a copy of
 * the task, which the dry check also runs and then drops. The remaining functions turn loose input
 * (member names, task references, model names) into the ids and checked values that those changes
 * store.
 */
#include "board/rules.hpp"

#include <algorithm>
#include <limits>

#include "agents/backend.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/teammates.hpp"

namespace molvane::board {

// Both templates are filled from the same value list, so their placeholders must stand in the same
// order.
std::string fill_text(std::string_view thai, std::string_view english, const std::vector<std::string>& values) {
  return fill_positional(not_thai() ? english : thai, values);
}

namespace {

// Matched exactly, lower case only. The words are repeated in the refusal text and in comparisons
// further down, so a new status has to be added there too.
constexpr std::string_view statuses[] = {"todo", "doing", "review", "done", "blocked"};

bool known_status(std::string_view s) {
  return std::find(std::begin(statuses), std::end(statuses), s) != std::end(statuses);
}

// Trims before cutting, so leading blanks do not use up the limit.
std::string clean(std::string_view text, size_t limit) { return cut_chars(trim_unicode(text), limit); }

// The sort is needed because std::unique drops only neighbouring repeats: {3, 1, 3} becomes {1,
// 3}.
std::vector<uint32_t> sorted_unique(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string unknown_status(std::string_view s) {
  return fill_text("ไม่รู้จักสถานะ '{}': ใช้ todo, doing, review, done หรือ blocked",
                   "Unknown state '{}': use todo, doing, review, done or blocked", {std::string(s)});
}

std::string no_task(uint32_t id) {
  return fill_text("ไม่มีงาน {} บนบอร์ด", "There is no task {} on the board", {task_code(id)});
}

std::string needs_title() { return tr("งานต้องมีชื่อ", "A task needs a title"); }

std::string only_boss_model() {
  return tr("มีแค่ boss หรือเจ้าของที่เลือกโมเดลของงานได้", "Only the boss or the owner chooses a task's model");
}

const config::Agent* member_of(const config::Team& team, std::string_view id) {
  return id.empty() ? nullptr : config::find_member(team.agents, id);
}

}  // namespace

ReadyTable ready_assigned(const std::vector<Task>& tasks) {
  // The tasks by number, in one sorted list (a board is mostly in order already).
  std::vector<std::pair<uint32_t, const Task*>> by_id;
  by_id.reserve(tasks.size());
  for (const auto& t : tasks) by_id.emplace_back(t.id, &t);
  if (!std::is_sorted(by_id.begin(), by_id.end())) std::sort(by_id.begin(), by_id.end());
  ReadyTable out;
  for (const auto& t : tasks) {
    if (t.status != "todo" || t.assignee.empty()) continue;
    // A task with no deps passes at once, since all_of holds for an empty list. A dep that is not
    // on the board counts as unfinished.
    bool all_done = std::all_of(t.deps.begin(), t.deps.end(), [&](uint32_t d) {
      // The null pointer only completes the search key. When d is absent the search stops at the
      // next higher number or at the end, hence both tests that follow.
      auto it = std::lower_bound(by_id.begin(), by_id.end(), std::pair<uint32_t, const Task*>(d, nullptr));
      return it != by_id.end() && it->first == d && it->second->status == "done";
    });
    // The end hint makes inserting cheap while tasks come in ascending order; in another order the
    // map still sorts them.
    if (all_done) out.emplace_hint(out.end(), t.id, t.assignee);
  }
  return out;
}

ReadyPairs newly_ready(const std::vector<Task>& tasks, const ReadyTable& before, const Caller& caller) {
  ReadyPairs out;
  for (const auto& [id, assignee] : ready_assigned(tasks)) {
    auto it = before.find(id);
    // The assignee is compared as well as the number: task 4 ready for one member before and for
    // another now is reported again.
    if (it != before.end() && it->second == assignee) continue;
    if (caller.kind != CallerKind::member && assignee == caller.name()) continue;
    out.emplace_back(assignee, id);
  }
  return out;  // the table is ordered by number already
}

// Passing 0 as `own` means the task has no number yet. Nothing on the board can wait on it, so the
// circle search is skipped.
Result<void> check_waits_on(const Board& board, uint32_t own, const std::vector<uint32_t>& deps) {
  for (uint32_t d : deps) {
    if (d == own) return fail(tr("งานรอตัวเองไม่ได้", "A task cannot wait on itself"));
    if (!find_task(board, d)) return fail(no_task(d));
    if (own == 0) continue;
    std::set<uint32_t> visited;
    // The search starts at the dep and looks for `own`. If task 2 waits on 5, asking 5 to wait on
    // 2 searches from 2, finds 5 and is refused.
    if (waits_on_reaches(board, d, own, visited))
      return fail(fill_text("{} รอ {} อยู่แล้ว (ตรง ๆ หรือผ่านงานอื่น): จะกลายเป็นวงวน",
                            "{} already waits on {} (directly or further down): that would be a circle",
                            {task_code(d), task_code(own)}));
  }
  return ok();
}

// Depth-first walk along deps. `start` itself is not compared with `target`, so the caller has to
// rule out that case first, as check_waits_on does.
bool waits_on_reaches(const Board& board, uint32_t start, uint32_t target, std::set<uint32_t>& visited) {
  // A number met before is already searched or being searched further up, so it adds nothing. This
  // also bounds the recursion when stored deps form a circle.
  if (!visited.insert(start).second) return false;
  const Task* t = find_task(board, start);
  if (!t) return false;
  for (uint32_t d : t->deps) {
    if (d == target) return true;
    if (waits_on_reaches(board, d, target, visited)) return true;
  }
  return false;
}

// Names are handled in order, and a wildcard ends the work at once: it replaces the ids gathered
// so far, and names after it are not checked. An unknown name before it still fails the whole
// list.
Result<std::vector<std::string>> resolve_open_to(const config::Team& team, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string name = trim_unicode(raw);
    if (name.empty()) continue;
    std::string lower = unicode_lower(name).value_or(ascii_lower(name));
    if (lower == "*" || lower == "any" || lower == "anyone" || lower == "ใครก็ได้") return std::vector<std::string>{"*"};
    std::string id = TRY(resolve_member(team, name));
    // Compared after resolving, so a member given once by id and once by name is listed once.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::vector<uint32_t> read_batch_waits_on(const Json& waits_on, const std::vector<uint32_t>& added) {
  std::vector<uint32_t> out;
  if (!waits_on.is_array()) return out;
  for (const auto& v : waits_on) {
    if (v.is_string()) {
      std::string text = trim_unicode(v.get<std::string>());
      // Here "#" counts positions within the call, while parse_task_ref reads it as a prefix of a
      // task number. With added = {41, 42}, "#2" gives 42, "#3" is skipped and "T2" means task 2.
      if (text.starts_with('#')) {
        std::string_view rest = std::string_view(text).substr(1);
        if (rest.starts_with('+')) rest.remove_prefix(1);
        // Nine digits at most keeps the value within 32 bits, so stoul cannot throw for range.
        if (rest.empty() || rest.size() > 9 ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
          continue;
        size_t n = std::stoul(std::string(rest));
        if (n >= 1 && n <= added.size()) out.push_back(added[n - 1]);
        continue;
      }
    }
    // Numbers past 32 bits name nothing: cutting them down would name some low task instead.
    if (auto ref = parse_task_ref(v)) out.push_back(*ref);
  }
  return out;
}

// ---- adding, changing, removing ------------------------------------------------------------------

Result<Added> add_task(Board& board, const Caller& caller, const config::Team& team, const TaskFields& fields,
                       uint64_t now) {
  if (board.tasks.size() >= max_tasks)
    return fail(tr("บอร์ดเต็มแล้ว: ลบงานที่เสร็จแล้วออกก่อน", "The board is full: remove finished tasks first"));
  std::string title = trim_unicode(fields.title.value_or(""));
  if (title.empty()) return fail(needs_title());
  std::string assignee;
  // Resolved for a member too, so an unknown name, or an empty one, is refused even though the
  // next step replaces the assignee.
  if (fields.assignee) assignee = TRY(resolve_member(team, *fields.assignee));
  const bool member = caller.kind == CallerKind::member;
  // A member's new task goes to that member, whatever assignee was asked for.
  if (member) assignee = caller.id;
  std::string status = "todo";
  if (fields.status) {
    if (!known_status(*fields.status)) return fail(unknown_status(*fields.status));
    status = *fields.status;
  }
  if (fields.deps) TRY(check_waits_on(board, 0, *fields.deps));
  if (member && (fields.model || fields.why_model)) return fail(only_boss_model());
  ModelChoice choice = fields.model.value_or(ModelChoice{});
  std::vector<std::string> open_to;
  // The list matters only for an unassigned task from the boss or owner; otherwise it is ignored
  // without checking its names.
  if (!member && assignee.empty())
    open_to = TRY(resolve_open_to(team, fields.open_to.value_or(std::vector<std::string>{})));
  // Must be taken before the new task is pushed, or that task would not show up as newly ready.
  ReadyTable before = ready_assigned(board.tasks);

  // `next` holds the last number given, so removing the newest task does not free its number. The
  // scan covers a board whose `next` lags: with next 7 and a task 9, the new task is 10.
  uint32_t highest = board.next;
  for (const auto& t : board.tasks) highest = std::max(highest, t.id);
  // Adding one to the largest value would wrap to 0, which check_waits_on takes to mean a task
  // without a number.
  if (highest == std::numeric_limits<uint32_t>::max())
    return fail(tr("บอร์ดเต็มแล้ว: ลบงานที่เสร็จแล้วออกก่อน", "The board is full: remove finished tasks first"));
  Task t;
  t.id = highest + 1;
  t.title = cut_chars(title, 200);
  t.detail = clean(fields.detail.value_or(""), 4000);
  t.status = status;
  t.assignee = assignee;
  t.deps = sorted_unique(fields.deps.value_or(std::vector<uint32_t>{}));
  t.note = clean(fields.note.value_or(""), 1000);
  t.by = caller.name();
  t.created = now;
  t.updated = now;
  t.model = choice.model;
  t.effort = choice.effort;
  t.model_ai = choice.model_ai;
  t.why_model = clean(fields.why_model.value_or(""), 200);
  t.need = clean(fields.need.value_or(""), 300);
  t.open_to = std::move(open_to);
  // A member's request for this is dropped silently rather than refused.
  t.pr = !member && fields.pr.value_or(false);
  board.next = t.id;
  board.tasks.push_back(std::move(t));
  // The number is read from the board because `t` has been moved from.
  return Added{board.next, newly_ready(board.tasks, before, caller)};
}

namespace {

// The task as the update leaves it, or why it may not be made; the board is only read.
Result<Task> updated_task(const Board& board, const Caller& caller, const config::Team& team, uint32_t id,
                          const TaskFields& fields, uint64_t now) {
  const Task* found = find_task(board, id);
  if (!found) return fail(no_task(id));
  Task t = *found;
  // Kept unchanged so later steps can tell a real change of assignee or status from a value sent
  // again.
  const Task old = *found;
  const bool member = caller.kind == CallerKind::member;

  if (fields.assignee) {
    std::string wanted;
    // Unlike in add_task, a blank assignee is accepted and leaves the task with nobody.
    if (!trim_unicode(*fields.assignee).empty()) wanted = TRY(resolve_member(team, *fields.assignee));
    bool allowed = !member || wanted == old.assignee || (old.assignee.empty() && wanted == caller.id);
    if (!allowed)
      return fail(tr("มีแค่ boss หรือเจ้าของที่มอบงานให้คนอื่นได้ (สมาชิกรับงานที่ยังไม่มีเจ้าของได้)",
                     "Only the boss or the owner can reassign a task (a member may take one that nobody has)"));
    t.assignee = wanted;
  }
  // Tests the assignee after the change above, so a member can take a free task and edit it in one
  // call.
  if (member && t.assignee != caller.id)
    return fail(
        tr("งานนี้ไม่ใช่ของคุณ: คุณแก้ได้เฉพาะงานของตัวเอง", "This task is not yours: you can only change your own tasks"));
  if (!fields.model && !t.model_ai.empty()) {
    const config::Agent* m = member_of(team, t.assignee);
    // A model picked for one AI kind does not follow the task to a member on another.
    if (!m || config::provider_word(m->provider) != t.model_ai) {
      t.model.clear();
      t.effort.clear();
      t.model_ai.clear();
      t.why_model.clear();
    }
  }
  if (member) {
    if (fields.model || fields.why_model) return fail(only_boss_model());
    if (fields.title || fields.detail || fields.deps)
      return fail(tr("มีแค่ boss หรือเจ้าของที่แก้ชื่อ รายละเอียด หรืองานที่ต้องรอได้ ถ้าควรเปลี่ยนให้บอก boss",
                     "Only the boss or the owner can change the title, detail or what a task waits on; tell the boss "
                     "if it should change"));
  }
  if (fields.title) {
    std::string title = trim_unicode(*fields.title);
    if (title.empty()) return fail(needs_title());
    t.title = cut_chars(title, 200);
  }
  if (fields.detail) t.detail = clean(*fields.detail, 4000);
  if (fields.deps) {
    TRY(check_waits_on(board, id, *fields.deps));
    t.deps = sorted_unique(*fields.deps);
  }
  if (fields.status) {
    if (!known_status(*fields.status)) return fail(unknown_status(*fields.status));
    // Check results belong to the status they were made under; sending the same status again keeps
    // them.
    if (*fields.status != old.status) t.checks.clear();
    t.status = *fields.status;
  }
  if (fields.note) t.note = clean(*fields.note, 1000);
  if (fields.proof) {
    std::vector<std::string> proof;
    for (const auto& p : *fields.proof) {
      std::string entry = trim_unicode(p);
      if (entry.empty()) continue;
      proof.push_back(cut_chars(entry, 300));
      // Blank entries are skipped before counting, so the limit is ten non-empty entries, and
      // later ones are dropped.
      if (proof.size() == 10) break;
    }
    t.proof = std::move(proof);
  }
  // The three fields are replaced together, so an empty choice clears the pick.
  if (fields.model) {
    t.model = fields.model->model;
    t.effort = fields.model->effort;
    t.model_ai = fields.model->model_ai;
  }
  if (fields.why_model) t.why_model = clean(*fields.why_model, 200);
  if (fields.pr && !member) t.pr = *fields.pr;
  // A given need is stored under any status. Without one, the old text survives only while the
  // task stays blocked.
  if (fields.need)
    t.need = clean(*fields.need, 300);
  else if (t.status != "blocked")
    t.need.clear();
  // Only entering "doing" sets the start; sending "doing" again keeps the earlier moment.
  if (t.status == "doing" && old.status != "doing") t.doing_since = now;
  t.updated = now;
  return t;
}

}  // namespace

Result<void> check_task_update(const Board& board, const Caller& caller, const config::Team& team, uint32_t id,
                               const TaskFields& fields) {
  // The time 0 only reaches the timestamps of a copy that is thrown away.
  TRY(updated_task(board, caller, team, id, fields, 0));
  return ok();
}

Result<ReadyPairs> update_task(Board& board, const Caller& caller, const config::Team& team, uint32_t id,
                               const TaskFields& fields, uint64_t now) {
  // Every refusal happens here; the steps below cannot fail, so history and task change together.
  Task t = TRY(updated_task(board, caller, team, id, fields, now));
  const Task& old = *find_task(board, id);
  // Only the step into "done" is recorded. A task reopened and finished again gets a second entry.
  if (t.status == "done" && old.status != "done") {
    Finished f;
    f.id = t.id;
    f.title = t.title;
    f.member = t.assignee;
    const config::Agent* m = member_of(team, t.assignee);
    if (m) f.ai = std::string(config::provider_word(m->provider));
    // The task's own pick counts only if it was made for the AI this member runs on. With only an
    // effort picked, the model comes from the member: effort "high" and member model "x" are
    // recorded as "x" and "high".
    if ((!t.model.empty() || !t.effort.empty()) && t.model_ai == f.ai) {
      f.model = !t.model.empty() ? t.model : (m ? m->model : "");
      f.effort = t.effort;
    } else if (m) {
      f.model = m->model;
      f.effort = m->effort;
    }
    f.turns = t.turns;
    f.tokens = t.tokens;
    f.fails = t.fails;
    f.ts = now;
    board.history.push_back(std::move(f));
    // Drops the oldest entries from the front: 63 entries lose their first 3.
    if (board.history.size() > max_history)
      board.history.erase(board.history.begin(),
                          board.history.begin() + static_cast<std::ptrdiff_t>(board.history.size() - max_history));
  }
  ReadyTable before = ready_assigned(board.tasks);
  *find_task(board, id) = std::move(t);
  return newly_ready(board.tasks, before, caller);
}

Result<ReadyPairs> remove_task(Board& board, const Caller& caller, uint32_t id) {
  if (caller.kind == CallerKind::member)
    return fail(tr("มีแค่ boss หรือเจ้าของที่ลบงานได้", "Only the boss or the owner can remove a task"));
  // Removing a task that is not there succeeds with nothing ready, so a repeated request is no
  // error.
  if (!find_task(board, id)) return ReadyPairs{};
  ReadyTable before = ready_assigned(board.tasks);
  std::erase_if(board.tasks, [id](const Task& t) { return t.id == id; });
  // A dep left pointing at the removed task would count as unfinished for good. Stripping it can
  // make a waiting task ready, which the returned pairs then show.
  for (auto& t : board.tasks) std::erase(t.deps, id);
  return newly_ready(board.tasks, before, caller);
}

// ---- references and the model choice ------------------------------------------------------------

std::optional<uint32_t> parse_task_ref(const Json& value) {
  // Unsigned values are handled first, so one beyond the signed 64-bit range is never read as
  // int64_t.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = trim_unicode(value.get<std::string>());
  // Any run of T, t and # is stripped, then one plus, so "#T12" reads as 12. The view points into
  // `text`, which must outlive it.
  std::string_view rest = text;
  while (!rest.empty() && (rest.front() == 'T' || rest.front() == 't' || rest.front() == '#')) rest.remove_prefix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t n = 0;
  for (char c : rest) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `n` is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits however long the text is.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

Result<std::string> resolve_member(const config::Team& team, std::string_view ref) {
  std::string text = trim_unicode(ref);
  // "boss" is translated before the name lookup, so it means the team's boss even if a member
  // bears that name. With no boss id set, it is refused like an unknown name.
  std::string lookup = ascii_lower(text) == "boss" ? team.boss_id : text;
  const config::Agent* m = lookup.empty() ? nullptr : runner::find_member_named(team.agents, lookup);
  if (!m) return fail(fill_text("ไม่มีสมาชิกชื่อ '{}' ในทีม", "There is no member named '{}' in the team", {text}));
  return m->id;
}

std::optional<std::pair<std::string, std::string>> read_model_fields(const Json& object) {
  auto model = json_opt_str(object, "model");
  auto effort = json_opt_str(object, "effort");
  // None means neither field was given; a pair of empty texts is a request that choose_model turns
  // into an empty choice.
  if (!model && !effort) return std::nullopt;
  return std::pair{model.value_or(""), effort.value_or("")};
}

namespace {

std::string lowered(std::string_view s) {
  std::string t = trim_unicode(s);
  return unicode_lower(t).value_or(ascii_lower(t));
}

}  // namespace

Result<ModelChoice> choose_model(const Json& catalogue, const std::vector<config::Agent>& members,
                                 std::string_view assignee, std::string_view model, std::string_view effort) {
  const std::string m = lowered(model);
  const std::string e = lowered(effort);
  // Two blanks need no assignee or catalogue and give the empty choice, which clears a pick when
  // used in an update.
  if (m.empty() && e.empty()) return ModelChoice{};
  const config::Agent* member = assignee.empty() ? nullptr : config::find_member(members, assignee);
  if (!member)
    return fail(tr("เลือกสมาชิกก่อน (assignee): โมเดลขึ้นกับ AI ที่สมาชิกใช้",
                   "Choose the member first (assignee): the model depends on the AI it runs on"));
  const std::string word(config::provider_word(member->provider));
  const bool claude = member->provider == config::Provider::claude;
  // These pointers refer into `catalogue`. A missing or malformed entry leaves the list empty, and
  // then no model is refused as unknown.
  std::vector<const Json*> offered;
  if (catalogue.is_object()) {
    auto it = catalogue.find(word);
    if (it != catalogue.end() && it->is_array())
      for (const auto& item : *it) offered.push_back(&item);
  }
  std::vector<std::string> ids;
  for (const Json* o : offered)
    if (auto id = json_opt_str(*o, "id")) ids.push_back(*id);

  const Json* matched = nullptr;
  if (!m.empty()) {
    for (const Json* o : offered) {
      auto id = json_opt_str(*o, "id");
      if (!id) continue;
      // For Claude an id contained in the name is enough: "claude-sonnet-x" matches an id
      // "sonnet". The first match in catalogue order wins, and its efforts are used below.
      if (*id == m || (claude && !id->empty() && m.find(*id) != std::string::npos)) {
        matched = o;
        break;
      }
    }
    // An unmatched name still passes when no ids are known, or when it is a full "claude-" name
    // for a Claude member.
    if (!matched && !ids.empty() && !(claude && m.starts_with("claude-")))
      return fail(fill_text(
          "{} ใช้ {} ซึ่งมีให้เลือก: {} (\"{}\" ไม่อยู่ในนั้น)", "{} runs on {}, which offers: {} (\"{}\" is not one of them)",
          {member->name, std::string(agents::backend_for(member->provider).display_name()), join(ids, ", "), m}));
  }
  if (!e.empty()) {
    if (member->provider == config::Provider::gemini)
      return fail(tr("Gemini ไม่มีระดับความพยายามแยก: ชื่อโมเดลบอกอยู่แล้ว",
                     "Gemini has no separate effort: a model's name carries it"));
    std::optional<std::vector<std::string>> efforts;  // none: any effort passes
    // An efforts array without any text leaves the effort unrestricted, even for Claude; the
    // built-in list applies only when there is no such array.
    if (matched && matched->contains("efforts") && (*matched)["efforts"].is_array()) {
      std::vector<std::string> list;
      for (const auto& x : (*matched)["efforts"])
        if (x.is_string()) list.push_back(x.get<std::string>());
      if (!list.empty()) efforts = std::move(list);
    } else if (claude) {
      efforts = std::vector<std::string>{"low", "medium", "high", "xhigh", "max"};
    }
    if (efforts && std::find(efforts->begin(), efforts->end(), e) == efforts->end())
      return fail(fill_text("ไม่มีระดับความพยายาม \"{}\" ที่นี่: {}", "Effort \"{}\" is not offered here: {}",
                            {e, join(*efforts, ", ")}));
  }
  // Stores the lowered name as given, not the id it matched, with the provider word that
  // updated_task later compares with the assignee's.
  return ModelChoice{m, e, word};
}

}  // namespace molvane::board
