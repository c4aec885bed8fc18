// The goal report and goal check tools, and the owner's questions that follow them.
#include <algorithm>

#include "coord/ask.hpp"
#include "coord/goal.hpp"
#include "coord/state.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/send.hpp"

namespace molvane::coord {

using app::AppState;
using coord::Goal;

namespace {

std::string team_not_found() { return tr("ไม่พบทีม", "Team not found"); }

// The last line has no line break after it, and an empty list gives "", so callers test for links
// first and add their own "\n" in front.
std::string link_lines(const std::vector<GoalLink>& links) {
  std::vector<std::string> lines;
  for (const auto& l : links) lines.push_back("- " + l.label + ": " + l.url);
  return join(lines, "\n");
}

// Where the messages that follow a check go: the boss; in a project without one, the member who
// reported, else the first member.
std::string follow_up_target(const config::Team& team, const std::string& reporter) {
  // The order matters for a team without a boss: the reporter is the one waiting to hear the
  // result, so it comes before the first member. A team with no members and no reporter gives "",
  // which serve_goal_check tests before it posts a failed result.
  if (!team.boss_id.empty()) return team.boss_id;
  if (!reporter.empty()) return reporter;
  return team.agents.empty() ? "" : team.agents.front().id;
}

// Starts `body` on a thread of its own; it may wait for the owner for as long as they take.
void start_question_thread(AppState& state, std::function<void(AppState&, std::stop_token)> body) {
  // The lambda holds this shared pointer, so the state stays alive for as long as the thread waits
  // on the owner. When there is no shared owner to lock, nothing is started and nothing is asked.
  std::shared_ptr<AppState> shared = weak_of(state).lock();
  if (!shared) return;
  (void)runner::start_thread(state, runner::ThreadKind::goal_question,
                             [shared, body = std::move(body)](std::stop_token stop) { body(*shared, stop); });
}

// With no links the extras are null, not an object with an empty list.
Json links_extras(const std::vector<GoalLink>& links) {
  if (links.empty()) return nullptr;
  return Json{{"links", links_json(links)}};
}

// Closes the goal first and asks the owner second, so the "done" state does not hang on an answer.
// The question waits on its own thread while the returned text goes straight back to report_goal's
// caller. Neither call in report_goal is made with the goals lock held; keep it so, since this
// sets goal state itself.
std::string goal_reached(AppState& state, const std::string& team, const std::string& agent, const std::string& name,
                         const std::string& note, const std::vector<GoalLink>& links) {
  std::string notice = tr("✓ boss รายงานว่างานถึงเป้าหมายแล้ว:", "✓ The boss reports the goal is reached:") + " " + note;
  if (!links.empty()) notice += "\n" + link_lines(links);
  set_goal_state(state, team, name, "done", notice);

  // These two labels do double duty: they are the choices shown, and the thread recognises the
  // owner's choice by comparing the answer with them. Both are copied into the thread, so what was
  // shown and what is compared stay the same strings.
  const std::string go_on =
      tr("ทำส่วนถัดไปของโปรเจกต์ต่อ (แนะนำ)", "Go on with the next part of the project (Recommended)");
  const std::string stop_here = tr("หยุดไว้ก่อน", "Stop here for now");
  Json question = Json::object();
  question["question"] = tr("boss รายงานว่างานถึงเป้าหมายแล้ว:", "The boss reports the goal is reached:") + " " + note +
                         "\n\n" + tr("ให้ทีมทำอะไรต่อ?", "What should the team do next?");
  question["header"] = tr("ถึงเป้าหมาย", "Goal reached");
  question["options"] = Json::array(
      {Json{{"label", go_on},
            {"description", tr("boss วางงานถัดไปตามโจทย์ เอกสาร และแผนของโปรเจกต์ แล้วทีมทำงานต่อ",
                               "The boss puts the next work from the brief, the project's documents and plan on the "
                               "board, and the team works on")}},
       Json{{"label", stop_here},
            {"description", tr("ทีมรอคำสั่งถัดไปของคุณ", "The team waits for your next instruction")}}});
  // If the question is refused here the goal is still recorded as reached; the owner is just not
  // asked what comes next.
  if (auto checked = check_questions(Json{{"questions", Json::array({question})}})) {
    Json extras = links_extras(links);
    std::string go_on_message =
        tr("ทำส่วนถัดไปของโปรเจกต์ต่อ: ดูโจทย์ เอกสารส่งต่องาน และแผนของโปรเจกต์ แล้ววางงานถัดไปลงบอร์ดให้สมาชิกทุกคนมีงาน",
           "Go on with the next part of the project: look at the brief, the hand-over notes and the project's plan, "
           "and put the next work on the board so every member has work");
    // Captures are copies because this function has returned long before the owner answers. A
    // reference to `team`, `agent` or the labels would dangle.
    start_question_thread(state, [team, agent, questions = *checked, extras, go_on, stop_here, go_on_message](
                                     AppState& s, std::stop_token stop) {
      auto outcome =
          ask_owner_and_wait(s, team, agent, questions, {.extras = extras, .asked_by_program = true, .stop = stop});
      // With no answer nothing is sent, and the goal stays closed as set above.
      if (outcome.result != AskResult::answered) return;
      // Three ways from here. The stop label sends nothing; the go-on label is swapped for the
      // longer go_on_message, which tells the team where to look for work; anything else goes on
      // as the owner's own words. An answer such as "Fix the menu first" is therefore sent exactly
      // as written.
      std::string joined = join(outcome.answers, " · ");
      if (joined == stop_here) return;
      runner::send_owner_message(s, team, agent, joined == go_on ? go_on_message : joined, {});
    });
  }
  // When the goal closes through serve_goal_check this text is dropped: the TRY there passes on a
  // failure, and the checker reads a short answer of its own.
  return tr(
      "บันทึกแล้วว่าถึงเป้าหมาย ก่อนจบรอบ ทบทวนสั้น ๆ: ถ้าในงานนี้มีบทเรียน (สิ่งที่พลาดแล้วแก้ได้) หรือ skill "
      "(ขั้นตอนที่ได้ผลและน่าจะต้องใช้อีก) ที่ยังไม่ได้จด ให้จดด้วย crew → knowledge แล้วจบรอบ ไม่ต้องส่งข้อความเพิ่ม",
      "Recorded: goal reached. Before you end your turn, look back briefly: if this work taught a lesson (a "
      "mistake made and fixed) or a skill (steps that worked and will be needed again) that is not written down "
      "yet, write it with crew → knowledge, then end your turn; no further messages needed.");
}

}  // namespace

// Reads links leniently: an element that cannot be used is dropped without an error, and anything
// but an array gives an empty list. It must also accept what links_json writes, because the links
// kept in Goal::report_links come through here a second time when a checked goal is closed.
std::vector<GoalLink> parse_links(const Json& links) {
  std::vector<GoalLink> out;
  if (!links.is_array()) return out;
  for (const auto& element : links) {
    // The cap counts links kept, not elements read. Three unusable elements followed by seven good
    // ones still give six links.
    if (out.size() >= 6) break;
    std::optional<std::string> address;
    // Both shapes are accepted: an object with "url" and perhaps "label", or a bare string that is
    // the address itself.
    if (element.is_object())
      address = json_opt_str(element, "url");
    else if (element.is_string())
      address = element.get<std::string>();
    if (!address) continue;
    std::string url = trim_unicode(*address);
    // Tested after trimming, so spaces in front of an address do no harm. A file path such as
    // "docs/plan.md" fails both tests and is dropped.
    if (!starts_with(url, "https://") && !starts_with(url, "http://")) continue;
    std::string label = trim_unicode(json_opt_str(element, "label").value_or(""));
    // An unlabelled link shows its address, and the two copies are then cut separately: an address
    // of 120 characters gives a label cut to 80 and a url that is still whole, as its limit is
    // 500.
    if (label.empty()) label = url;
    out.push_back({cut_chars(label, 80), cut_chars(url, 500)});
  }
  return out;
}

// No links give an empty array, not null; links_extras makes its own test where null is wanted.
Json links_json(const std::vector<GoalLink>& links) {
  Json out = Json::array();
  for (const auto& l : links) out.push_back(Json{{"label", l.label}, {"url", l.url}});
  return out;
}

// report_goal stores this text when the owner skips a question. The question window itself gets
// the bare note, with the links beside it as extras.
std::string decision_text(const std::string& note, const std::vector<GoalLink>& links) {
  return links.empty() ? note : note + "\n" + link_lines(links);
}

// Picks by words found in a member's name and role. The testing words are tried on all candidates
// before the reviewing words are tried on any, so with a reviewer listed first and a QA member
// second, the QA member is chosen. No match gives nullopt, and report_goal then closes the goal
// without a check.
std::optional<std::string> choose_checker(const config::Team& team, const std::string& reporter) {
  std::vector<const config::Agent*> candidates;
  // The boss and members with a non-empty `attempt` are left out. `candidates` points into
  // `team.agents`, so the team must outlive the search.
  for (const auto& a : team.agents)
    // Without a boss the member who reported never checks its own report.
    if (a.id != team.boss_id && a.attempt.empty() && (!team.boss_id.empty() || a.id != reporter))
      candidates.push_back(&a);
  // Candidates are the outer loop, so among members who match the same group of words the order in
  // the team decides, not the order of the words.
  auto find = [&](std::initializer_list<std::string_view> words) -> std::optional<std::string> {
    for (const auto* a : candidates) {
      std::string both = a->name + " " + a->role;
      // When unicode_lower gives no result the ASCII version stands in; it still folds the Latin
      // words such as "QA", and Thai letters have no case to fold.
      std::string text = unicode_lower(both).value_or(ascii_lower(both));
      for (auto w : words)
        if (text.find(w) != std::string::npos) return a->id;
    }
    return std::nullopt;
  };
  if (auto c = find({"qa", "test", "tester", "เทส", "ทดสอบ"})) return c;
  return find({"review", "รีวิว", "ตรวจ"});
}

// An empty reporter rules nobody out for having reported, so in a team without a boss the one who
// reported may be picked. Pass the reporter where it is known.
std::optional<std::string> choose_checker(const config::Team& team) { return choose_checker(team, ""); }

// Puts everything the checker needs in one message: the instructions, the report with its links,
// then the brief to compare against. The note and links arrive already shortened by report_goal;
// the brief is shortened here.
std::string checker_brief(const std::string& brief, const std::string& note, const std::vector<GoalLink>& links) {
  std::string text = tr(
      "[ระบบ Molvane] boss รายงานว่างานถึงเป้าหมายแล้ว ก่อนปิด ขอให้คุณตรวจเองโดยไม่เชื่อตามรายงาน: "
      "เทียบงานจริงกับโจทย์และเกณฑ์ว่าเสร็จด้านล่าง (รันเทสหรือคำสั่งตรวจ เปิดหน้าที่เกี่ยวข้อง ดูไฟล์) แล้วเรียก crew → "
      "goal_check: pass = true ถ้าครบ หรือ pass = false พร้อม note ว่ายังขาดอะไร (เป็นข้อ ๆ ที่ทำต่อได้) "
      "ตรวจเฉพาะเกณฑ์ ไม่ต้องแก้งานเอง",
      "[Molvane system] The boss reports the goal is reached. Before it closes, check it yourself without taking the "
      "report's word for it: compare the actual work with the brief and its definition of done below (run the tests "
      "or checks, open the pages concerned, look at the files), then call crew → goal_check: pass = true if it is "
      "all there, or pass = false with a note of what is missing (as points the team can act on). Check against the "
      "criteria only; do not fix the work yourself");
  text += "\n\n" + tr("รายงานของ boss:", "The boss's report:") + " " + note;
  if (!links.empty()) text += "\n" + link_lines(links);
  // A brief of nothing but white space counts as none, and the checker is pointed to the chat
  // instead of being shown an empty section. A long brief is cut to 6000 characters to bound the
  // message.
  std::string kept = trim_unicode(brief);
  text += "\n\n" + tr("โจทย์ของโปรเจกต์:", "The project's brief:") + "\n" +
          (kept.empty() ? tr("(ไม่มีโจทย์เขียนไว้: ตรวจกับสิ่งที่เจ้าของสั่งไว้ล่าสุดในแชท)",
                             "(no brief written: check against what the owner last asked for in the chat)")
                        : cut_chars(kept, 6000));
  return text;
}

// Handles two statuses. "done" either closes the goal through goal_reached or parks it as
// "verifying" and hands it to a checker; "blocked" puts a question to the owner on a thread.
// serve_goal_check and run_goal_check call it again to close a parked goal, after clearing the
// state and setting skip_check, which sends that second call straight to goal_reached.
Result<std::string> report_goal(AppState& state, const std::string& team, const std::string& agent,
                                const std::string& status, const std::string& raw_note, const Json& options,
                                const Json& raw_links) {
  auto project = team_copy(state, team);
  if (!project) return fail(team_not_found());
  if (!config::may_act_as_boss(*project, agent))
    return fail(tr("เฉพาะ boss เท่านั้นที่รายงานสถานะเป้าหมายได้ แจ้ง boss แทน",
                   "Only the boss reports on the goal. Tell the boss instead."));
  const std::string note = cut_chars(trim_unicode(raw_note), 1500);
  const std::vector<GoalLink> links = parse_links(raw_links);

  if (status == "done") {
    // With checking switched off the goal entry's skip_check and failed_checks are not looked at.
    if (!project->verify_done) return goal_reached(state, team, agent, project->name, note, links);
    std::optional<std::string> checker;
    {
      // Looking at the state and claiming it as "verifying" happen under one lock, so two reports
      // at the same moment cannot both pick a checker. `checker` carries the decision out, and the
      // events, saving and messages wait until the lock is gone.
      auto goals = coord::state_of(state).goals.lock();
      Goal& g = goal_entry(*goals, team);
      if (g.state == "verifying")
        return fail(tr("รายงานก่อนหน้ายังรอผลการตรวจอยู่ ไม่ต้องรายงานซ้ำ",
                       "The last report is still being checked: do not report again"));
      // A one-time pass, set when a check passed or was given up. It is used up here, so a later
      // report on the same goal is checked again.
      if (g.skip_check) {
        g.skip_check = false;
      } else if (g.failed_checks <= 2) {
        // Reached with failed_checks at 0, 1 or 2. After a third failed check the count is 3, this
        // branch is skipped, and the next report closes the goal unchecked; that keeps boss and
        // checker from going round without end.
        checker = choose_checker(*project, agent);
        if (checker) {
          // The note and links are stored because the goal is closed later by a fresh call that
          // has nothing else to take them from. `reporter` is needed for teams without a boss, and
          // clearing `reminded` gives this checker one reminder of its own from run_goal_check.
          g.state = "verifying";
          g.verifier = *checker;
          g.report_note = note;
          g.report_links = links_json(links);
          g.reminded = false;
          g.reporter = agent;
        }
      }
    }
    // No checker means one of three things: the one-time pass was used, too many checks had
    // failed, or no member fits the job.
    if (!checker) return goal_reached(state, team, agent, project->name, note, links);
    const std::string name = member_name(*project, *checker);
    runner::append_event(state, team, "", "info",
                         replace_all(tr("boss รายงานว่างานถึงเป้าหมายแล้ว: {name} ตรวจกับโจทย์ก่อนปิด",
                                        "The boss reports the goal is reached: {name} checks it against the brief "
                                        "before it closes"),
                                     "{name}", name),
                         Json{{"goal", "verifying"}, {"verifier", *checker}});
    save_goals(state);
    // Posted after the entry says "verifying" with this checker's id. Sent any earlier, a quick
    // goal_check could arrive first and be refused by serve_goal_check.
    runner::post_message(state, team, *checker,
                         runner::system_inbox(state, checker_brief(project->brief, note, links)));
    return replace_all(tr("รับรายงานแล้ว {name} จะตรวจงานกับโจทย์ก่อน ถ้าผ่านเป้าหมายจะปิด ถ้าไม่ผ่านคุณจะได้รับสิ่งที่ยังขาด "
                          "ระหว่างนี้ไม่ต้องรายงานซ้ำ",
                          "Report received: {name} checks the work against the brief first. If it passes the goal "
                          "closes; if not you get what is missing. Do not report again meanwhile"),
                       "{name}", name);
  }
  // The match is exact: "Done" or an empty status ends here as an error.
  if (status != "blocked")
    return fail(tr("status ต้องเป็น \"done\" หรือ \"blocked\"", "status must be \"done\" or \"blocked\""));

  // The note is the question the owner will read, so it cannot be empty here, while a "done"
  // report may come without one.
  if (note.empty())
    return fail(tr("ต้องบอกด้วยว่าต้องการอะไรจากเจ้าของ (note)", "Say what you need from the owner (note)."));
  Json question = Json::object();
  question["question"] = note;
  question["header"] = tr("ตัดสินใจ", "Decision");
  // Choices are optional. Anything but a non-empty array is ignored and the question goes out
  // without them; the choices themselves are left to check_questions.
  if (options.is_array() && !options.empty()) question["options"] = options;
  // A refused question goes back to the caller as an error before any thread starts. In
  // goal_reached the same refusal is passed over, because there the goal has closed already.
  Json questions = TRY(check_questions(Json{{"questions", Json::array({question})}}));
  const std::string owner_text = decision_text(note, links);
  const std::string title = project->name;
  // The tool call returns at once and the wait goes on here, so the boss can end its turn. An
  // answer comes back later as an owner message to the same agent.
  start_question_thread(state, [team, agent, questions, extras = links_extras(links), owner_text, title](
                                   AppState& s, std::stop_token stop) {
    auto outcome =
        ask_owner_and_wait(s, team, agent, questions, {.extras = extras, .asked_by_program = true, .stop = stop});
    if (outcome.result == AskResult::answered) {
      runner::send_owner_message(s, team, agent, join(outcome.answers, " · "), {});
    } else if (outcome.result == AskResult::skipped && !stop.stop_requested()) {
      // The goal becomes "blocked" when the owner skips the question, not when it is asked. The
      // stop test in the condition keeps a thread that is being shut down from being recorded as
      // the owner's choice, and the stored text carries the links, which the window had shown
      // separately.
      set_goal_state(s, team, title, "blocked",
                     tr("⏸ boss ต้องการให้คุณตัดสินใจ:", "⏸ The boss needs your decision:") + " " + owner_text);
    }
  });
  return tr(
      "คำถามขึ้นเป็นหน้าต่างให้เจ้าของแล้ว ไม่ต้องรอคำตอบในรอบนี้: วางงานอื่นที่ไปสู่เป้าหมายและไม่ต้องรอคำตอบนี้ลงบอร์ดตอนนี้ "
      "(crew → tasks) เช่นส่วนถัดไปตามโจทย์หรือแผนของโปรเจกต์ เทสที่ยังขาด เอกสาร ให้สมาชิกทุกคนมีงาน แล้วจบรอบ "
      "คำตอบจะมาถึงคุณเป็นข้อความจากเจ้าของ",
      "The question is in front of the owner now, as a window. Do not wait for the answer in this turn: put on "
      "the board now the other work toward the goal that does not wait for it (crew → tasks), such as the next "
      "parts of the brief or the project's plan, missing tests and docs, so every member has work; then end "
      "your turn. The answer comes to you as the owner's message");
}

// Takes the checker's verdict on a parked report. A pass calls report_goal again to close the
// goal; a fail counts against the goal and sends the missing points to whoever follow_up_target
// names.
Result<std::string> serve_goal_check(AppState& state, const std::string& team, const std::string& agent, bool pass,
                                     const std::string& raw_note) {
  auto project = team_copy(state, team);
  if (!project) return fail(team_not_found());
  const std::string note = cut_chars(trim_unicode(raw_note), 1500);
  // Tested before the goal entry is touched, so a refused call leaves the report waiting and the
  // checker can simply call again with a note.
  if (!pass && note.empty())
    return fail(tr("ถ้าไม่ผ่าน ให้ใส่ note ว่ายังขาดอะไร", "If it does not pass, say in note what is missing"));
  std::string report_note, reporter;
  Json report_links;
  {
    auto goals = coord::state_of(state).goals.lock();
    Goal& g = goal_entry(*goals, team);
    // Both must match: a report is waiting, and it waits for this member. The lines below clear
    // both, so a second verdict on the same report is turned away here.
    if (g.state != "verifying" || g.verifier != agent)
      return fail(tr("ตอนนี้ไม่มีรายงานถึงเป้าหมายที่รอคุณตรวจ", "There is no goal report waiting for your check"));
    // The state has to be cleared before report_goal runs again, or that call would find
    // "verifying" and refuse. skip_check is set under the same lock, so the call does not pick a
    // checker anew.
    g.state.clear();
    g.verifier.clear();
    if (pass)
      g.skip_check = true;
    else
      ++g.failed_checks;
    // Note and links are moved out, leaving nothing behind for the next report to inherit.
    // `reporter` is copied and stays until the next parked report overwrites it.
    report_note = std::exchange(g.report_note, "");
    report_links = std::exchange(g.report_links, nullptr);
    reporter = g.reporter;
  }
  const std::string name = member_name(*project, agent);
  const std::string target = follow_up_target(*project, reporter);
  if (pass) {
    // The owner reads both voices: the boss's report first, then a line with the checker's name
    // and note.
    std::string owner_note = report_note + "\n" +
                             replace_all(tr("✓ ตรวจแล้วโดย {name}:", "✓ Checked by {name}:"), "{name}", name) + " " +
                             note;
    // The stored links are still JSON and are parsed again inside. If the close is refused, TRY
    // hands that error to the checker instead of the success text below.
    TRY(report_goal(state, team, target, "done", owner_note, nullptr, report_links));
    return tr("บันทึกแล้ว: ผ่าน เป้าหมายปิดแล้ว", "Recorded: passed, the goal is closed");
  }
  // {name} is filled before {note}, so a note that happens to contain the text "{name}" reaches
  // the boss as written. The other way round it would be replaced as well.
  auto filled = [&](std::string text) {
    return replace_all(replace_all(std::move(text), "{name}", name), "{note}", note);
  };
  std::string message = filled(not_thai() ? "[Molvane system] {name} checked your goal-reached report and it does not "
                                            "pass yet: {note}\nPut what is missing on the board for the members, and "
                                            "report goal_report done again when it is all there"
                                          : "[ระบบ Molvane] {name} ตรวจรายงานถึงเป้าหมายของคุณแล้ว ยังไม่ผ่าน: {note}\n"
                                            "วางสิ่งที่ยังขาดลงบอร์ดให้สมาชิกทำต่อ แล้วรายงาน goal_report done อีกครั้งเมื่อครบ");
  runner::append_event(
      state, team, agent, "info",
      filled(tr("{name} ตรวจแล้ว ยังไม่ถึงเป้าหมาย: {note}", "{name} checked: the goal is not reached yet: {note}")),
      Json{{"goal", "check_failed"}});
  save_goals(state);
  if (!target.empty()) runner::post_message(state, team, target, runner::system_inbox(state, std::move(message)));
  return tr("บันทึกแล้ว: ส่งสิ่งที่ยังขาดให้ boss แล้ว", "Recorded: what is missing went to the boss");
}

}  // namespace molvane::coord
