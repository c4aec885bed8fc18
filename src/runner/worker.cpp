/*
 * Takes one member through a whole turn, from the restore point to the idle event and the kick for
 * the next turn. The worker decides whether the saved conversation can go on, runs the turn, sorts
 * the outcome into done, stopped, not started, error or parked, and then clears the member's run
 * state. Turns are counted per folder so that file changes can be marked as shared when two
 * overlap. The run table, folder table and configuration are locked in short blocks that end
 * before anything is logged or saved.
 */
#include "runner/worker.hpp"

#include <time.h>

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "frame/secrets.hpp"
#include "runner/approvals.hpp"
#include "runner/asks.hpp"
#include "runner/events.hpp"
#include "runner/kick.hpp"
#include "runner/log.hpp"
#include "runner/park.hpp"
#include "runner/queue.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/turn.hpp"

namespace molvane::runner {

using app::AppState;

namespace {

// ---- folders in use --------------------------------------------------------------------------

// Components of a path with either slash as separator; repeated and trailing slashes don't count.
std::vector<std::string> folder_key(const std::filesystem::path& folder) {
  std::string text = replace_all(folder.string(), "\\", "/");
  std::vector<std::string> parts;
  // The root is a component of its own, so "/a/b" gives {"/", "a", "b"} and differs from the
  // relative "a/b". The key is made from the text alone: links and ".." aren't resolved.
  if (text.starts_with('/')) parts.push_back("/");
  for (auto& p : split(text, '/'))
    if (!p.empty()) parts.push_back(std::move(p));
  return parts;
}

// What a turn keeps from its start in a folder: its number there, and whether another turn was
// already in progress. folder_end needs it back.
struct FolderStart {
  uint64_t turn = 0;
  bool shared = false;
};
FolderStart folder_begin(AppState& state, const std::filesystem::path& folder) {
  auto folders = state_of(state).folder_uses.lock();
  FolderUse& use = (*folders)[folder_key(folder)];
  ++use.turn;
  ++use.in_progress;
  // The count already includes this turn, so 2 means one other is running.
  return {use.turn, use.in_progress >= 2};
}
// Whether the turn overlapped another one in the folder; its count ends.
bool folder_end(AppState& state, const std::filesystem::path& folder, const FolderStart& start) {
  auto folders = state_of(state).folder_uses.lock();
  auto it = folders->find(folder_key(folder));
  // Without an entry, only what was known at the start can be told.
  if (it == folders->end()) return start.shared;
  // Overlap shows in three ways: another turn ran at the start, one began since, or one runs now.
  // If turn 5 starts alone and turn 6 begins and ends within it, the count is back at 1 but the
  // number is 6, so turn 5 still reports sharing.
  bool shared = start.shared || it->second.turn != start.turn || it->second.in_progress >= 2;
  // The entry stays at a count of 0, which keeps the turn numbers rising for later turns in the
  // folder.
  if (it->second.in_progress > 0) --it->second.in_progress;
  return shared;
}

// ---- what the turn left waiting ----------------------------------------------------------------

// The agent is gone: its open questions are marked, and its approvals still waiting are cancelled
// (nobody would run the call), so their cards leave the owner's list.
void end_turn_waits(AppState& state, const std::string& team, const std::string& member) {
  asks_of(state).questions_turn_ended(state, team, member);
  cancel_member_approvals(state, team, member);
}

// Finds out from the log whether the member's latest turn put a question in plain text, and passes
// it to the listeners on a separate thread. With no listener it stops before reading the log. It
// has to run after the turn's texts are logged.
void closing_question(AppState& state, const std::string& team, const std::string& member) {
  if (!heard<ClosingQuestion>(state)) return;
  std::vector<Json> events = read_log_tail(facts_of(state).logs_dir, team, 400);
  // The size stands for "not found". If the member's newest prompt lies before the tail that was
  // read, no question is reported.
  size_t prompt = events.size();
  for (size_t i = events.size(); i-- > 0;) {
    if (json_str(events[i], "agent") == member && json_str(events[i], "kind") == "prompt") {
      prompt = i;
      break;
    }
  }
  if (prompt == events.size()) return;
  std::vector<const Json*> texts;
  for (size_t i = prompt; i < events.size(); ++i) {
    // The log is the team's, so events of other members lie in between.
    if (json_str(events[i], "agent") != member) continue;
    std::string kind = json_str(events[i], "kind");
    // Either kind since the prompt rules out a closing question for the whole turn, even when more
    // text follows.
    if (kind == "user" || kind == "question") return;
    if (kind == "text" && i > prompt) texts.push_back(&events[i]);
  }
  if (texts.empty()) return;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + json_str(*texts[i], "text");
  if (!asks_question(joined)) return;

  std::string question;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find("\n\n", start);
    std::string piece = joined.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (asks_question(piece)) question += (question.empty() ? "" : "\n\n") + piece;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  const Json& last = *texts.back();
  // The last text's id stands for the whole closing text. A missing or unsuitable id counts as 0,
  // so two such texts in a row for one member are taken as the same.
  uint64_t id = last.contains("id") && last["id"].is_number_unsigned() ? last["id"].get<uint64_t>() : 0;
  {
    auto asked = state_of(state).closing_questions_asked.lock();
    // try_emplace leaves an existing entry as it is, so the earlier id can still be compared.
    // Check and update share one lock, so two callers can't both report the same text.
    auto [it, fresh] = asked->try_emplace(member_key(team, member), id);
    if (!fresh && it->second == id) return;  // this closing text was already asked about
    it->second = id;
  }
  // The thread may outlive this worker, so it holds the state through a shared pointer of its own.
  // If the state is already going away, nothing is reported.
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  if (!shared) return;
  (void)start_thread(state, ThreadKind::final_question, [shared, team, member, question](std::stop_token stop) {
    tell(*shared, ClosingQuestion{team, member, question, stop});
  });
}

// ---- texts ---------------------------------------------------------------------------------------

std::string fill(std::string text, std::string_view hole, std::string_view value) {
  return replace_all(std::move(text), hole, value);
}

TurnOutcome error_outcome(std::string text) {
  return TurnOutcome{.result = TurnError{std::move(text)}, .acted = false};
}

// An empty result means the turn may run. A missing key or model is an error that waits for a
// change of settings, while a reached cap is a TurnFailed with a reset time, which the worker
// hands to parking.
std::optional<TurnOutcome> openrouter_checks(AppState& state, const config::Agent& member) {
  auto key = facts_of(state).secrets.get("openrouter-key");
  if (!key || trim(*key).empty())
    return error_outcome(tr("สมาชิกนี้ตั้งให้ทำงานผ่าน OpenRouter แต่ยังไม่มี key: ใส่ key ที่หน้า บัญชี AI & โมเดล",
                            "This member runs through OpenRouter, but there is no key yet: add it on the AI accounts & "
                            "models screen"));
  if (trim(member.model).empty())
    return error_outcome(tr("สมาชิกที่ทำงานผ่าน OpenRouter ต้องเลือก model ก่อน",
                            "A member running through OpenRouter needs a model chosen first"));
  if (asks_of(state).openrouter_cap_reached(state)) {
    TurnFailed failed{
        .resets_at = next_local_midnight(clock_ms(state)),
        .text = tr("ถึงเพดานค่าใช้จ่าย OpenRouter ของวันนี้แล้ว งานรอในคิวจนถึงพรุ่งนี้ (ปรับเพดานได้ที่หน้า บัญชี AI & โมเดล)",
                   "Today's OpenRouter spending cap is reached: the work waits in the queue until tomorrow (the cap is "
                   "set on the AI accounts & models screen)"),
        .transient = false,
    };
    return TurnOutcome{.result = std::move(failed), .acted = false};
  }
  return std::nullopt;
}

bool stop_requested(AppState& state, const std::string& key) {
  // Looked up with find, so that asking doesn't create an entry; an unknown member counts as not
  // stopped.
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(key);
  return it != runs->end() && it->second.stop;
}

// A turn that could not start for a passing shortage: its batch goes back to the head of the queue
// (nothing is dropped, and no error is the member's), and the member is tried again after a wait
// that doubles from 5 seconds to 5 minutes.
void retry_unstarted_turn(AppState& state, const WorkerStart& start, const std::string& why) {
  uint64_t delay = 0;
  {
    auto runs = state_of(state).runs.lock();
    auto& run = (*runs)[member_key(start.team.id, start.member.id)];
    run.put_back(start.batch);
    // Back in the queue, no longer the turn's batch: a save meanwhile would keep each message twice,
    // and the next start would deliver it twice.
    run.batch.clear();
    // Retry 0 waits 5 s, 1 waits 10 s and 5 waits 160 s; step 6 would be 320 s and is cut to 300
    // s. Holding the step at 6 also keeps the shift from overflowing.
    uint32_t step = std::min<uint32_t>(run.start_retries, 6);
    // Stops at the largest value, since wrapping to 0 would start again at 5 s.
    if (run.start_retries < UINT32_MAX) ++run.start_retries;
    delay = std::min<uint64_t>(5000ULL << step, 300000ULL);
    run.retry_at = clock_ms(state) + delay;
  }
  std::string text = tr("ยังเริ่มรอบงานไม่ได้ ({why}): ข้อความรออยู่ในคิว และจะลองใหม่ในอีก {n} วินาที",
                        "The turn could not start for now ({why}): the messages wait in the queue and are tried "
                        "again in {n} s");
  text = fill(fill(std::move(text), "{why}", cut_chars(why, 300)), "{n}", std::to_string(delay / 1000));
  Json data = Json::object();
  data["retry_in"] = delay;
  append_event(state, start.team.id, start.member.id, "info", std::move(text), std::move(data));
}

}  // namespace

uint32_t folder_turns_in_progress(AppState& state, const std::filesystem::path& folder) {
  auto folders = state_of(state).folder_uses.lock();
  auto it = folders->find(folder_key(folder));
  return it == folders->end() ? 0 : it->second.in_progress;
}

std::optional<uint64_t> next_local_midnight(uint64_t now_ms) {
  time_t t = static_cast<time_t>(now_ms / 1000);
  struct tm lt{};
  if (!localtime_r(&t, &lt)) return std::nullopt;
  // mktime carries the overflow: 31 January becomes day 32, which is 1 February.
  lt.tm_mday += 1;
  lt.tm_hour = 0;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  // Lets mktime work out daylight saving for the new date; today's flag could put the result an
  // hour off on a changeover day.
  lt.tm_isdst = -1;
  time_t midnight = mktime(&lt);
  // mktime reports failure as -1, which must not become a huge unsigned time.
  if (midnight <= 0) return std::nullopt;
  return static_cast<uint64_t>(midnight) * 1000;
}

bool asks_question(std::string_view text) {
  bool fence = false;
  for (const auto& raw : split(text, '\n')) {
    std::string_view line = raw;
    // With Windows line ends the carriage return would otherwise follow the question mark and hide
    // it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (lead.starts_with(' ')) lead.remove_prefix(1);
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      // Either marker opens or closes a block, and the marker line itself isn't searched.
      fence = !fence;
      continue;
    }
    // Indented code and quoted lines are passed over as well, as their questions aren't the
    // member's own.
    if (fence || line.starts_with("    ") || line.starts_with('\t') || lead.starts_with('>')) continue;
    // Inline code between backticks does not count.
    std::u32string chars;
    // Reset for each line, so an unclosed backtick hides only the rest of its own line.
    bool code = false;
    for (char32_t c : utf8_decode(line)) {
      if (c == U'`') {
        code = !code;
        chars.push_back(U' ');
        continue;
      }
      // Code is blanked and not removed, so what stands before it keeps a space after it: in
      // "ready?`x`" the question mark still counts.
      chars.push_back(code ? U' ' : c);
    }
    for (size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] != U'?' && chars[i] != U'\uFF1F') continue;
      // A mark at the end of the line has no next character to look at.
      if (i + 1 == chars.size()) return true;
      char32_t n = chars[i + 1];
      if (n == U' ' || n == U'\t' || n == U'\u00A0' || n == U'\u3000' || n == U'*' || n == U'_' || n == U')' ||
          n == U']' || n == U'"' || n == U'\'' || n == U'\u201D' || n == U'\u2019' || n == U'\u00BB' ||
          n == U'\u300D' || n == U'\u300F')
        return true;
    }
  }
  return false;
}

void member_worker(WorkerStart start) {
  AppState& state = *start.state;
  // These are the values from the start of the turn. Where a later change matters, the steps below
  // read the live configuration again.
  const config::Team& team = start.team;
  const config::Agent& member = start.member;
  const std::string key = member_key(team.id, member.id);
  const std::string word(config::provider_word(member.provider));
  const std::filesystem::path folder = trim(member.cwd).empty() ? team.cwd : member.cwd;

  // 1. Restore point.
  std::optional<RestorePoint> restore;
  std::error_code ec;
  // Taken before the agent runs, so that the comparison at the end shows what changed since. The
  // error code keeps a failed folder check from throwing.
  if (team.checkpoints && !trim(team.cwd).empty() && std::filesystem::is_directory(folder, ec))
    restore = asks_of(state).take_restore_point(state, team, member, folder);

  // 2, 3.
  FolderStart in_folder = folder_begin(state, folder);
  Json running = Json::object();
  running["running"] = true;
  if (restore) running["checkpoint"] = restore->commit;
  append_event(state, team.id, member.id, "status", "running", std::move(running));

  // 4. Context cap.
  uint64_t context_cap = facts_of(state).config.lock()->settings.context_cap;
  bool over_cap = false;
  uint64_t context = 0;
  if (!member.session_id.empty()) {
    // With a cap of 200,000 the boss gets 120,000 and others the full 200,000. A setting of 0
    // gives 0 for both, which the test below treats as no cap.
    uint64_t cap = team.boss_id == member.id ? std::min<uint64_t>(context_cap, 120000) : context_cap;
    context = member_context(state, team.id, member.id);
    over_cap = cap != 0 && context > cap;
  }

  // 5. A new board task.
  bool new_task_fresh = false;
  // The first message that names a task decides, even if the batch holds several.
  auto tasked = std::find_if(start.batch.begin(), start.batch.end(), [](const Inbox& m) { return m.task != 0; });
  if (tasked != start.batch.end()) {
    uint32_t task = tasked->task, before = 0;
    {
      auto runs = state_of(state).runs.lock();
      auto& run = (*runs)[key];
      // The old number is read and replaced under one lock, so the comparison below sees the task
      // of the turn before.
      before = run.task;
      run.task = task;
    }
    bool applies = false;
    {
      auto cfg = facts_of(state).config.lock();
      const config::Team* now = config::find_team(cfg->teams, team.id);
      // The boss keeps its conversation from task to task. This asks the live configuration, and a
      // team that is gone doesn't qualify.
      applies = now && now->boss_id != member.id;
    }
    if (applies && task != before && context_cap != 0) {
      uint64_t n = member_context(state, team.id, member.id);
      // With a cap of 200,000 the limit is 60,000, so a conversation at 75,000 starts afresh and
      // one at exactly 60,000 goes on. One past its cap is left to step 6, so only one of the two
      // notices is logged.
      if (!member.session_id.empty() && !over_cap && n > std::min<uint64_t>(context_cap, 60000)) {
        // The count belonged to the old conversation; left as it is, it would be measured against
        // the next one.
        set_member_context(state, team.id, member.id, 0);
        std::string text =
            tr("{name} เริ่มงาน {code} ในบทสนทนาใหม่พร้อมสรุปงานเดิม: บทสนทนาเดิมอ่าน {n} token ต่อครั้ง "
               "และงานใหม่ไม่ต้องใช้ของงานเก่า (ประหยัดโควต้า)",
               "{name} starts {code} in a new conversation with a brief of the work: the old one read "
               "{n} tokens a call, and the new task does not need the old one's files (saves quota)");
        text = fill(fill(fill(std::move(text), "{name}", member.name), "{code}", "T" + std::to_string(task)), "{n}",
                    std::to_string(n));
        Json data = Json::object();
        data["fresh"] = n;
        data["task"] = task;
        append_event(state, team.id, member.id, "info", std::move(text), std::move(data));
        new_task_fresh = true;
      }
    }
  }

  // 6.
  if (over_cap) {
    set_member_context(state, team.id, member.id, 0);
    std::string text =
        tr("เริ่มบทสนทนาใหม่ให้ {name} พร้อมสรุปงานเดิม: บทสนทนาเดิมยาว {n} token ต่อครั้ง เกินเพดานที่ตั้งไว้ (ประหยัดโควต้า)",
           "{name} starts a new conversation with a brief of the work: the old one read {n} tokens a "
           "call, past the cap you set (saves quota)");
    text = fill(fill(std::move(text), "{name}", member.name), "{n}", std::to_string(context));
    Json data = Json::object();
    data["fresh"] = context;
    append_event(state, team.id, member.id, "info", std::move(text), std::move(data));
  }
  // A conversation goes on only under the account it was held with, so a change of account starts
  // a new one too.
  const Resume resume =
      !member.session_id.empty() && !new_task_fresh && !over_cap && member.session_account == start.account
          ? Resume::yes
          : Resume::no;

  // 7, 8.
  std::optional<TurnOutcome> checked;
  // A failed check stands in for the turn's outcome, and steps 9 and 10 are skipped because no
  // agent ran.
  if (start.account == "openrouter") checked = openrouter_checks(state, member);
  TurnOutcome outcome =
      checked ? *checked : run_turn(state, team, member, start.mcp, start.batch, start.account, resume);

  if (!checked) {
    // 9. The project's folder changed during the turn: the saved conversation belongs to the old one.
    bool forget = false;
    {
      auto cfg = facts_of(state).config.lock();
      config::Team* now = config::find_team(cfg->teams, team.id);
      // Compares the folder now configured with the one this turn started in.
      if (now && now->cwd != team.cwd) {
        config::Agent* m = config::find_member(now->agents, member.id);
        if (m && (!m->session_id.empty() || !m->session_account.empty())) {
          m->session_id.clear();
          m->session_account.clear();
          forget = true;
        }
      }
    }
    if (forget) {
      // Done after the configuration lock is released, because persist_config is called without
      // it.
      set_member_context(state, team.id, member.id, 0);
      app::persist_config(state);
    }

    // 10. One retry in a new conversation, when the agent itself refused the saved one.
    if (outcome.error() && outcome.error()->started == Started::yes &&
        outcome.error()->refused == SessionRefused::yes && resume == Resume::yes && !outcome.acted &&
        !stop_requested(state, key)) {
      // The conditions above include that the agent had not acted, so the second run doesn't
      // repeat finished work.
      Json data = Json::object();
      data["reason"] = cut_chars(outcome.error()->text, 400);
      append_event(
          state, team.id, member.id, "info",
          tr("ต่อบทสนทนาเดิมไม่ได้ — เริ่มบทสนทนาใหม่พร้อมสรุปงานที่ผ่านมา",
             "Could not continue the earlier conversation — starting a new one with a summary of the work so far"),
          std::move(data));
      // The batch runs once more: it is kept for a restart again until this turn answers.
      restore_batch(state, team.id, member.id, start.batch);
      // Resume::no and the plain if keep this to a single retry; the second outcome stands,
      // whatever it is.
      outcome = run_turn(state, team, member, start.mcp, start.batch, start.account, Resume::no);
    }
    // A turn that slipped past close_turn still hands its mid-turn messages on, once.
    close_turn(state, team.id, member.id);
  }

  // 11.
  if (facts_of(state).closing.load()) return;
  // Read once, so that the branches below agree even if a stop arrives while they run.
  const bool stop = stop_requested(state, key);
  std::optional<std::string> switched;
  const TurnError* unstarted = outcome.error();
  // Kept only for a turn that didn't start because of a passing shortage. It points into outcome,
  // which must not be reassigned after this.
  if (unstarted && !(unstarted->started == Started::no && unstarted->passing)) unstarted = nullptr;
  if (unstarted && !stop) {
    // Skipped after a stop, so a stopped turn's batch doesn't go back into the queue.
    retry_unstarted_turn(state, start, unstarted->text);
  } else {
    auto runs = state_of(state).runs.lock();
    auto& run = (*runs)[key];
    // Any other end breaks the row of failed starts, so the next shortage waits 5 seconds again.
    run.start_retries = 0;
    run.retry_at = 0;
  }
  if (outcome.done()) {
    clear_backoff(state, member, start.account);
  } else if (unstarted && !stop) {
    // The batch waits in the queue again; the kick below schedules its next try.
  } else if (stop) {
    // The owner's stop wins over whatever the killed agent last reported: no parking, no retry.
    append_event(state, team.id, member.id, "info", tr("หยุดตามคำสั่งเจ้าของ", "Stopped at the owner's request"),
                 Json::object());
  } else if (const TurnError* error = outcome.error()) {
    // The error is logged and the batch isn't put back; step 12 clears it.
    append_event(state, team.id, member.id, "error", error->text, error->data);
  } else if (const TurnFailed* failed = outcome.failed()) {
    ParkResult parked = park_failed_turn(
        state, start, {.resets_at = failed->resets_at, .text = failed->text, .transient = failed->transient});
    if (parked.after == AfterPark::end_now) {
      // The member is idle again and retry_kick starts its next turn; this turn's folder count and
      // its open questions end here all the same.
      folder_end(state, folder, in_folder);
      end_turn_waits(state, team.id, member.id);
      return;
    }
    // Set when parking moved to another account, which leads to the wider kick at the end.
    switched = parked.switched_to;
  }

  // 12.
  {
    auto runs = state_of(state).runs.lock();
    auto& run = (*runs)[key];
    run.running = false;
    // A stop, a start to be retried and a parked failure don't mark the member as failed. A
    // finished turn does if it logged an error on the way.
    run.failed = !stop && !unstarted && (outcome.error() != nullptr || (outcome.done() && outcome.logged_error));
    run.pid.reset();
    run.batch.clear();
  }
  // Saved after the batch is cleared, so that a restart doesn't deliver the handled messages
  // again.
  save_pending(state);
  end_turn_waits(state, team.id, member.id);
  const bool shared = folder_end(state, folder, in_folder);
  std::optional<ChangedFiles> files;
  // Without a restore point there is nothing to compare with, and the idle event carries no files.
  if (restore) files = asks_of(state).restore_point_changes(state, *restore, folder);

  Json idle = Json::object();
  idle["running"] = false;
  if (files && files->count > 0) {
    idle["files"] = files->files;
    idle["files_sum"] = files->files_sum;
    // Marks that the listed changes may come from another turn in the same folder.
    if (shared) idle["shared"] = true;
  }
  append_event(state, team.id, member.id, "status", "idle", std::move(idle));
  // Follows the idle event, and searches the log back to this turn's prompt.
  closing_question(state, team.id, member.id);

  if (switched) kick_provider_members(state, word);
  // Has to follow the clearing of running, so that waiting messages, including a batch put back
  // above, find the member free.
  kick_member(state, team.id, member.id);
  tell(state, TurnEnded{team.id, member.id});
  tell(state, GoalCheckDue{team.id});
}

}  // namespace molvane::runner
