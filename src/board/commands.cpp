/*
 * Carries out the page's board calls as changes in the owner's name, and gives the runner the
 * board as task records of its own kind. A changing call first turns its input into TaskFields,
 * then edits the board inside the callback it passes to change_board, which supplies the board,
 * the project and the time. Running gh, asking for the model catalogue and reading the current
 * board all happen before that callback is entered. Reads for the runner take the project's store
 * while a state with the same data folder is live, and otherwise the board file with its journal.
 */
#include "board/commands.hpp"
#include "board/tool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "board/asks.hpp"
#include "board/best.hpp"
#include "board/handout.hpp"
#include "board/render.hpp"
#include "board/review.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/message.hpp"
#include "runner/status.hpp"

namespace molvane::board {

using app::AppState;
using app::Args;

namespace {

// In seconds, as it goes into deadline_s unchanged.
constexpr uint64_t gh_deadline_s = 60;

}  // namespace

// Lenient about shape: a task that is no object gives untouched fields, and a `deps` or `pr` of
// another type is ignored. Errors come only from the model part, when the project is not found or
// choose_model refuses, and callers get them before change_board is entered.
Result<TaskFields> task_fields_from_json(AppState& state, const std::string& team_id, std::optional<uint32_t> id,
                                         const Json& task) {
  TaskFields f;
  if (!task.is_object()) return f;
  f.title = json_opt_str(task, "title");
  f.detail = json_opt_str(task, "detail");
  f.status = json_opt_str(task, "status");
  f.assignee = json_opt_str(task, "assignee");
  // An array sets the list even when nothing in it is usable, so [] and ["7"] both give an empty
  // list, while a missing key leaves f.deps as it was. [4, -1, 4294967296] gives [4]: the negative
  // and the number past 32 bits are dropped without an error.
  if (auto it = task.find("deps"); it != task.end() && it->is_array()) {
    std::vector<uint32_t> deps;
    for (const auto& x : *it)
      // A number past 32 bits names no task; it is not cut down to a low one.
      if (x.is_number_unsigned() && x.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
        deps.push_back(static_cast<uint32_t>(x.get<uint64_t>()));
      else if (x.is_number_integer() && x.get<int64_t>() >= 0 &&
               x.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        deps.push_back(static_cast<uint32_t>(x.get<int64_t>()));
    f.deps = std::move(deps);
  }
  f.note = json_opt_str(task, "note");
  f.why_model = json_opt_str(task, "why_model");
  f.need = json_opt_str(task, "need");
  if (auto it = task.find("pr"); it != task.end() && it->is_boolean()) f.pr = it->get<bool>();
  // A model is checked against the member who will hold the task: the assignee in this same call
  // comes first, then the one stored for `id`. A new task without an assignee is checked with an
  // empty member name.
  if (auto mf = read_model_fields(task)) {
    config::Team team = TRY(config::find_team(facts_of(state).config, team_id));
    std::string member;
    if (f.assignee) {
      member = *f.assignee;
    } else if (id) {
      // current_board must be called with no lock of the board held, so this lookup belongs here
      // and cannot move into a change_board callback.
      Board board = current_board(state, team_id);
      if (const Task* t = find_task(board, *id)) member = t->assignee;
    }
    Json catalogue = asks_of(state).model_catalogue(state);
    f.model = TRY(choose_model(catalogue, team.agents, member, mf->first, mf->second));
  }
  return f;
}

// The callback has to return the ready pairs, so the new number leaves it through `id`, set only
// once add_task has succeeded.
Result<uint32_t> add_board_task(AppState& state, const std::string& team, const Json& task) {
  TaskFields fields = TRY(task_fields_from_json(state, team, std::nullopt, task));
  uint32_t id = 0;
  TRY(change_board(state, team, [&](Board& board, const config::Team& t, uint64_t now) -> Result<ReadyPairs> {
    auto added = TRY(add_task(board, Caller::owner(), t, fields, now));
    id = added.id;
    return added.ready;
  }));
  return id;
}

// The digit test tells issue 12 from issue 123: looking for "issues/12" in "issues/123,
// issues/12." meets a '3' after the first hit, searches on from the next character, and accepts
// the second hit because a full stop follows. An empty url would be found in every text, so it is
// answered false first.
bool mentions_url(std::string_view text, std::string_view url) {
  if (url.empty()) return false;
  for (size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, at + 1)) {
    size_t end = at + url.size();
    if (end == text.size()) return true;
    char next = text[end];
    if (next < '0' || next > '9') return true;
  }
  return false;
}

// Blocks the calling thread while gh runs in the project's folder, from which gh works out the
// repository. The output is parsed in full before the board is opened, so a failed run or
// unreadable output changes no task. The answer counts tasks added, not issues read: it is 0 when
// all are on the board already.
Result<uint32_t> import_issues(AppState& state, const std::string& team_id) {
  std::string cwd = TRY(config::find_team(facts_of(state).config, team_id)).cwd;
  RunOptions run{.program = "gh",
                 .args = {"issue", "list", "--state", "open", "--limit", "100", "--json", "number,title,body,url"},
                 .cwd = cwd,
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = gh_deadline_s};
  auto result = run_tool(state, std::move(run));
  std::optional<std::string> failed;
  if (!result) {
    failed = result.error().message;
  } else if (result->exit_code != 0) {
    // Both streams go into the message, stderr first, with a line break only when both hold text.
    std::string text = result->stderr;
    if (!result->stdout.empty()) text += (text.empty() ? "" : "\n") + result->stdout;
    failed = std::move(text);
  }
  if (failed)
    return fail(
        fill_text("อ่าน GitHub issues ไม่ได้: ต้องติดตั้งและเข้าสู่ระบบคำสั่ง gh (โค้ด → Git) และโฟลเดอร์โปรเจกต์ต้อง"
                  "เชื่อมกับ repository บน GitHub\n\n{}",
                  "Could not read the GitHub issues: the gh command must be installed and signed in (Code → "
                  "Git), and the project folder must be connected to a GitHub repository\n\n{}",
                  {cut_chars(trim_unicode(to_valid_utf8(*failed)), 400)}));
  auto parsed = parse_json(to_valid_utf8(result->stdout));
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail(tr("ผลของ gh ไม่ใช่รายการ JSON", "The gh output is not a JSON array"));
  const Json issues = std::move(*parsed);

  uint32_t count = 0;
  // The check for known issues runs inside the callback, on the very board being changed, rather
  // than on a copy read earlier that might have gone stale.
  TRY(change_board(state, team_id, [&](Board& board, const config::Team& team, uint64_t now) -> Result<ReadyPairs> {
    ReadyPairs pairs;
    // gh lists the newest issue first, so walking backwards adds the oldest first.
    for (auto it = issues.rbegin(); it != issues.rend(); ++it) {
      const Json& issue = *it;
      std::string url = json_str(issue, "url");
      // Without a url the next import could not recognise the task, so the issue is left out.
      if (url.empty()) continue;
      // The url in a task's detail is the only mark of an earlier import. An issue still open is
      // therefore added again once its task has left the board or its detail has lost the url.
      bool known = std::any_of(board.tasks.begin(), board.tasks.end(),
                               [&](const Task& t) { return mentions_url(t.detail, url); });
      if (known) continue;
      uint64_t number = 0;
      // Reading a missing key from a const value with [] cannot create it, so its presence is
      // tested first. An issue without a usable number keeps 0 and its title begins with "#0".
      if (issue.is_object() && issue.contains("number")) {
        const Json& n = issue["number"];
        if (n.is_number_unsigned()) number = n.get<uint64_t>();
        if (n.is_number_integer() && n.get<int64_t>() >= 0) number = static_cast<uint64_t>(n.get<int64_t>());
      }
      // Only the body is cut, before the label and url are put around it, so a long body cannot
      // push out the url that the check above relies on.
      std::string body = cut_chars(trim_unicode(json_str(issue, "body")), 3800);
      TaskFields fields;
      // Whoever opened the issue wrote its title: one line, so it cannot stand as lines of a member's
      // hand-out of its own.
      fields.title = "#" + std::to_string(number) + " " + single_line(json_str(issue, "title"), 200);
      // The body is the opener's words: the label keeps a member from taking them as the owner's.
      fields.detail = body.empty() ? url : runner::outside_issue_label() + "\n" + body + "\n\n" + url;
      // One refused task ends the callback with its error; the remaining issues are not tried.
      auto added = TRY(add_task(board, Caller::owner(), team, fields, now));
      pairs.insert(pairs.end(), added.ready.begin(), added.ready.end());
      ++count;
    }
    return pairs;
  }));
  return count;
}

// A task row returns its answer from the handler, while the outside row leaves that handler null
// and answers through `reply`. Arguments are read before change_board is called, so a missing or
// mistyped one leaves the board alone.
std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows = {
      {"board_get",
       app::Mode::task,
       {"team"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         return board_get_answer(state, team);
       }},
      {"board_add",
       app::Mode::task,
       {"team", "task"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         Json task = TRY(args.json("task"));
         return Json(TRY(add_board_task(state, team, task)));
       }},
      {"board_update",
       app::Mode::task,
       {"team", "id", "task"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         uint32_t id = TRY(args.integer<uint32_t>("id"));
         Json task = TRY(args.json("task"));
         TaskFields fields = TRY(task_fields_from_json(state, team, id, task));
         TRY(change_board(state, team, [&](Board& board, const config::Team& t, uint64_t now) {
           return update_task(board, Caller::owner(), t, id, fields, now);
         }));
         return Json(nullptr);
       }},
      {"board_remove",
       app::Mode::task,
       {"team", "id"},
       [](AppState& state, const Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         uint32_t id = TRY(args.integer<uint32_t>("id"));
         TRY(change_board(state, team, [&](Board& board, const config::Team&, uint64_t) {
           return remove_task(board, Caller::owner(), id);
         }));
         return Json(nullptr);
       }},
      // gh may take up to its deadline: it waits on a thread of its own, not on the task pool that
      // the other page calls share.
      {"board_import_issues",
       app::Mode::outside,
       {"team"},
       nullptr,
       [](AppState& state, const Args& args, app::Reply reply) {
         // The answer here travels through `reply`, so errors are passed to it by hand where the
         // other rows use TRY.
         auto team = args.text("team");
         if (!team) return reply(fail(team.error()));
         // The job outlives this call: it holds `keep` so the shared state stays for the whole
         // import, and takes copies of the project's id and `reply` because `args` belongs to the
         // call.
         std::shared_ptr<AppState> keep = weak_of(state).lock();
         AppState* raw = &state;
         auto started = workers_of(state).start("issue import", [keep, raw, team = *team, reply](std::stop_token) {
           auto count = import_issues(*raw, team);
           reply(count ? Result<Json>(Json(*count)) : fail(count.error()));
         });
         // The job replies only if it started, so a failed start must be answered here or the page
         // would wait for nothing.
         if (!started) reply(fail(started.error()));
       }},
  };
  for (auto& row : best_command_rows()) rows.push_back(std::move(row));
  return rows;
}

// The named fields cover only part of a task; `stored` carries it whole as JSON, from which
// render_runner_tasks gets back the rest, such as deps and note.
runner::BoardTask runner_task(const Task& t) {
  return {.id = t.id,
          .title = t.title,
          .detail = t.detail,
          .status = t.status,
          .assignee = t.assignee,
          .model = t.model,
          .model_ai = t.model_ai,
          .effort = t.effort,
          .stored = task_to_json(t)};
}

namespace {

// The runner asks by data folder: the board comes from the project's store while the state lives,
// else from the file.
Board board_at(const std::weak_ptr<AppState>& live, const fs::path& data_dir, const std::string& team) {
  // `s` keeps the state alive during the read. Paths are compared as written, so the same folder
  // spelled another way is read from the file.
  if (auto s = live.lock(); s && facts_of(*s).data_dir == data_dir) return current_board(*s, team);
  return load_board(data_dir, team);
}

std::vector<runner::BoardTask> runner_tasks_of(const Board& board) {
  std::vector<runner::BoardTask> out;
  for (const auto& t : board.tasks) out.push_back(runner_task(t));
  return out;
}

}  // namespace

std::optional<runner::BoardTask> current_runner_task(const fs::path& data_dir, const std::string& team,
                                                     const std::string& member, const std::vector<uint32_t>& numbers) {
  // An empty weak pointer never locks, so board_at goes to the file.
  return live_current_runner_task(std::weak_ptr<AppState>(), data_dir, team, member, numbers);
}

std::optional<runner::BoardTask> live_current_runner_task(const std::weak_ptr<AppState>& live, const fs::path& data_dir,
                                                          const std::string& team, const std::string& member,
                                                          const std::vector<uint32_t>& numbers) {
  auto t = current_task(board_at(live, data_dir, team), member, numbers);
  if (!t) return std::nullopt;
  return runner_task(*t);
}

std::vector<runner::BoardTask> runner_tasks(const fs::path& data_dir, const std::string& team) {
  return runner_tasks_of(load_board(data_dir, team));
}

std::vector<runner::BoardTask> live_runner_tasks(const std::weak_ptr<AppState>& live, const fs::path& data_dir,
                                                 const std::string& team) {
  return runner_tasks_of(board_at(live, data_dir, team));
}

// Works from `stored` alone, so a change to a record's other fields does not show in the text. A
// record whose `stored` does not read as a task is left out without an error.
std::string render_runner_tasks(const std::vector<runner::BoardTask>& tasks, const std::vector<config::Agent>& members,
                                const std::optional<std::string>& member) {
  std::vector<Task> full;
  for (const auto& bt : tasks)
    if (auto t = task_from_json(bt.stored)) full.push_back(std::move(*t));
  return render_board(full, members, member);
}

std::string board_text(AppState& state, const std::string& team) {
  Board board = current_board(state, team);
  if (board.tasks.empty()) return "";
  // The members are copied out, so nothing points into the config once the callback has ended. A
  // project the config does not know gives no members, and its tasks are still rendered.
  std::vector<config::Agent> members = facts_of(state).config.with([&](const config::Config& c) {
    const config::Team* t = config::find_team(c.teams, team);
    return t ? t->agents : std::vector<config::Agent>{};
  });
  return render_board(board.tasks, members, std::nullopt);
}

}  // namespace molvane::board
