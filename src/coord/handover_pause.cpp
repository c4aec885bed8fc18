/*
 * Pauses a team while collecting a written hand-over from its members. The pause command marks the
 * team in the shared `handovers` map, asks the members for notes and starts a writer thread, then
 * returns at once. Notes arrive through serve_handover, which files them under that mark, so the
 * mark has to exist before the members are asked. The thread waits until the team is idle or time
 * runs out, takes the notes and the mark out together, pauses the team and writes one document
 * from the brief, board, open questions and notes.
 */
#include "coord/handover_pause.hpp"

#include <ctime>

#include "app/commands.hpp"
#include "board/board.hpp"
#include "coord/ask.hpp"
#include "coord/handover.hpp"
#include "coord/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/seams.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

namespace {

// The pointers lead into `team.agents`, so use them while that same team object is alive and
// unchanged. Callers here keep their own copy of the team for this.
std::vector<const config::Agent*> taking_part(const config::Team& team) {
  std::vector<const config::Agent*> out;
  for (const auto& a : team.agents)
    if (a.attempt.empty()) out.push_back(&a);
  return out;
}

// The Thai wording in Thai, the English one in every other language.
std::string pick(std::string_view thai, std::string_view english) { return std::string(not_thai() ? english : thai); }

// Undoes the layout serve_handover writes: a "# name" heading, an empty line, then the note. "#
// QA\n\nTests pass\n" splits into four lines; the first two go, and trimming leaves "Tests pass".
// A file that cannot be read gives the placeholder, and one of two lines or fewer gives an empty
// note.
std::string note_from_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return pick("(ไม่ได้ให้บันทึก)", "(no note given)");
  std::vector<std::string> lines = split(*text, '\n');
  if (lines.size() <= 2) return "";
  return trim_unicode(join(std::vector<std::string>(lines.begin() + 2, lines.end()), "\n"));
}

}  // namespace

// Builds the whole document in memory and writes nothing itself. Brief, board and open questions
// are left out when empty; the members' notes and the closing instructions are there whatever the
// team has.
std::string handover_document(app::AppState& state, const config::Team& team,
                              const std::map<std::string, std::string>& notes) {
  // The clock counts milliseconds and time_t seconds. Going through the state's clock, not the
  // system's, keeps the time in step with the rest of the program.
  std::time_t t = static_cast<std::time_t>(facts_of(state).clock->now_ms() / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  std::string doc = fill_positional("# {} — {}\n\n{} {}\n\n", {pick("ส่งต่องาน", "Hand-over"), team.name,
                                                               pick("Molvane เขียนเมื่อ", "Written by Molvane on"), when});
  std::string brief = trim_unicode(team.brief);
  if (!brief.empty()) doc += fill_positional("## {}\n\n{}\n\n", {pick("สรุปงาน", "Brief"), brief});

  board::Board b = board::current_board(state, team.id);
  if (!b.tasks.empty()) {
    doc += fill_positional("## {}\n\n", {pick("บอร์ดงาน", "Task board")});
    // Unfinished work comes first, finished last. The list also decides what is shown: a task with
    // any other status would not appear, so a new status must be added here.
    for (std::string_view status : {"doing", "review", "blocked", "todo", "done"}) {
      std::vector<const board::Task*> group;
      for (const auto& task : b.tasks)
        if (task.status == status) group.push_back(&task);
      if (group.empty()) continue;
      doc += fill_positional("### {} ({})\n\n", {std::string(status), std::to_string(group.size())});
      // The heading counts the full group while the list is capped: 55 finished tasks give "###
      // done (55)" followed by the first 40.
      size_t limit = status == "done" ? 40 : 200;
      for (size_t i = 0; i < group.size() && i < limit; ++i) {
        const board::Task& task = *group[i];
        std::string who;
        if (!task.assignee.empty()) {
          // An assignee who is no longer in the team is shown by the stored id, so the task does
          // not look unassigned.
          const config::Agent* a = config::find_member(team.agents, task.assignee);
          who = " — " + (a ? a->name : task.assignee);
        }
        std::string note = task.note.empty() ? "" : ": " + cut_chars(task.note, 300);
        std::string proof = task.proof.empty() ? "" : " (" + join(task.proof, ", ") + ")";
        // Each optional part brings its own separator, so nothing is left over when it is missing.
        // A full line reads "- T7 Fix login — Dev: half done (test.log)"; with title alone it is
        // "- T7 Fix login".
        doc += fill_positional("- T{} {}{}{}{}\n", {std::to_string(task.id), task.title, who, note, proof});
      }
      doc += "\n";
    }
  }

  std::vector<std::string> open;
  // The pending list covers all teams, so it is filtered by team first. Each record is represented
  // by its first question, and a record without a usable one is passed over.
  for (const auto& record : pending_questions(state)) {
    if (json_str(record, "team") != team.id) continue;
    const Json& qs = record.contains("questions") ? record["questions"] : Json();
    if (!qs.is_array() || qs.empty()) continue;
    std::string q = json_str(qs[0], "question");
    if (!q.empty()) open.push_back("- " + cut_chars(q, 400));
  }
  if (!open.empty())
    doc += fill_positional("## {}\n\n{}\n\n",
                           {pick("คำถามที่ยังรอเจ้าของตอบ", "Questions still waiting for the owner"), join(open, "\n")});

  doc += fill_positional("## {}\n\n", {pick("บันทึกของสมาชิก", "The members' notes")});
  for (const config::Agent* a : taking_part(team)) {
    std::string note;
    // A note given during this hand-over wins. Otherwise the member's file is read, which may
    // still hold a note from an earlier hand-over, so an old one can stand in for a member who
    // wrote nothing this time.
    if (auto it = notes.find(a->id); it != notes.end())
      note = trim_unicode(it->second);
    else
      note = note_from_file(note_file_path(team.cwd, a->name));
    doc += fill_positional("### {}{}\n\n{}\n\n", {a->name, a->id == team.boss_id ? " (boss)" : "", note});
  }
  doc += fill_positional(
      "## {}\n\n{}\n",
      {pick("ทำต่อ", "Going on"),
       pick("เปิดไฟล์นี้และบันทึกใน .molvane/handover/ ในเครื่องมือที่จะใช้ทำต่อ หรือกด \"ให้ทีมทำต่อ\" ใน Molvane แล้วบอก boss "
            "ให้อ่านไฟล์นี้ก่อน",
            "Open this file and the notes in .molvane/handover/ in the tool you go on with, or press \"Resume the "
            "team\" in Molvane and tell the boss to read this file first.")});
  return doc;
}

// Returns as soon as the members have been asked; the pause itself comes later, from
// write_handover_file. An error means no writer is running and this call has left no mark behind.
Result<std::string> pause_handover(app::AppState& state, const std::string& team) {
  auto project = team_copy(state, team);
  if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  // emplace tests and marks in one step under the lock: for a team already in the map it changes
  // nothing and gives false, so two calls cannot both start a hand-over. The empty map it adds is
  // also where serve_handover puts the notes.
  bool added = coord::state_of(state).handovers.with(
      [&](auto& map) { return map.emplace(team, std::map<std::string, std::string>{}).second; });
  if (!added) return fail(tr("กำลังส่งต่องานอยู่แล้ว", "A hand-over is already going on"));
  // The members need a turn to write their notes, so a team that is already paused is let go
  // first. The writer thread pauses it again.
  runner::set_team_paused(state, team, runner::Paused::no);
  for (const config::Agent* a : taking_part(*project))
    runner::post_message(
        state, team, a->id,
        runner::system_inbox(
            state, tr("[ระบบ Molvane] เจ้าของกำลังพักทีมเพื่อไปทำต่อที่อื่นหรือภายหลัง: อย่าเริ่มงานใหม่ เก็บงานที่มีให้อยู่ในสภาพปลอดภัย "
                      "(บันทึกไฟล์ commit ถ้าเหมาะ อย่าทิ้งอะไรพังไว้) แล้วเรียก crew → handover_note พร้อมบันทึกส่งต่องาน: ทำอะไรไป "
                      "อยู่ที่ไหน (branch ไฟล์ ลิงก์) อะไรยังค้าง อะไรต้องทำต่อ และคนรับช่วงต้องรู้อะไร จากนั้นจบรอบ ไม่ต้องส่งข้อความ",
                      "[Molvane system] The owner is pausing the team, to go on elsewhere or later: start nothing new, "
                      "leave what you have in a safe state (save files, commit if it fits, leave nothing broken), then "
                      "call crew → handover_note with your hand-over note: what you did, where it is (branches, files, "
                      "links), what is half done, what comes next, and what whoever takes over must know. Then end "
                      "your turn; send no messages")));
  runner::append_event(state, team, "", "info",
                       tr("กำลังพักทีมพร้อมส่งต่องาน: สมาชิกกำลังเขียนบันทึก",
                          "Pausing the team with a hand-over: the members are writing their notes"),
                       Json{{"handover", "started"}});
  // The thread may run for minutes, so it holds a share of the state instead of the reference this
  // call was given.
  auto keep = shared_of(state);
  auto started = runner::start_thread(state, runner::ThreadKind::handover_writer,
                                      [keep, team](std::stop_token stop) { write_handover_file(*keep, team, stop); });
  if (!started) {
    // Without the writer nobody would take the entry out again.
    coord::state_of(state).handovers.with([&](auto& map) { map.erase(team); });
    return fail(started.error());
  }
  return tr("สมาชิกกำลังเขียนบันทึก แล้วแอปจะเขียน .molvane/HANDOVER.md และพักทีม",
            "The members are writing their notes; then the app writes .molvane/HANDOVER.md and pauses the team");
}

// Polls until the notes are in or time is up, then pauses the team and writes the document. If
// asked to stop during a wait it returns without pausing or writing.
void write_handover_file(app::AppState& state, const std::string& team, std::stop_token stop) {
  // A monotonic clock, so setting the computer's time does not stretch or cut the limits below.
  // The first wait counts toward them.
  int64_t start = facts_of(state).clock->monotonic_ms();
  if (!facts_of(state).clock->wait_ms(10'000, stop)) return;
  config::Team project;
  for (;;) {
    // Read afresh on each pass, so members added or removed meanwhile are counted correctly. If
    // the team itself is gone, its mark is taken out and nothing is written.
    auto copy = team_copy(state, team);
    if (!copy) {
      coord::state_of(state).handovers.with([&](auto& map) { map.erase(team); });
      return;
    }
    project = *copy;
    // Tests with contains first, because map[team] alone would create the entry and mark a
    // hand-over that is not there. Notes are kept per member, so writing twice counts once.
    size_t notes = coord::state_of(state).handovers.with(
        [&](auto& map) { return map.contains(team) ? map[team].size() : size_t{0}; });
    auto members = taking_part(project);
    bool all_idle = std::all_of(members.begin(), members.end(),
                                [&](const config::Agent* a) { return runner::member_idle(state, team, a->id); });
    int64_t elapsed = facts_of(state).clock->monotonic_ms() - start;
    // Three ways out: all idle with a note each, at once; all idle with notes missing, after 30
    // seconds; anyone still working, after ten minutes. With four idle members and three notes,
    // the loop ends at the first look past 30 seconds and the fourth note comes from the file.
    if (all_idle && notes >= members.size()) break;
    if (all_idle && elapsed > 30'000) break;
    if (elapsed > 600'000) break;
    if (!facts_of(state).clock->wait_ms(5'000, stop)) return;
  }
  // Taking the notes and removing the mark under one lock means no note can slip in between and be
  // lost. From here handover_in_progress is false, and a late note still reaches its own file but
  // not this document.
  std::map<std::string, std::string> notes = coord::state_of(state).handovers.with([&](auto& map) {
    std::map<std::string, std::string> out;
    if (auto it = map.find(team); it != map.end()) {
      out = std::move(it->second);
      map.erase(it);
    }
    return out;
  });
  // The pause comes before the document is put together and does not depend on it: if the file
  // cannot be written the team stays paused, and the message says so.
  runner::set_team_paused(state, team, runner::Paused::yes);
  std::string doc = handover_document(state, project, notes);
  auto written = write_file_atomic(fs::path(project.cwd) / ".molvane" / "HANDOVER.md", doc);
  std::string outcome = written ? tr("พักทีมแล้ว บันทึกส่งต่องานอยู่ที่ .molvane/HANDOVER.md",
                                     "The team is paused; the hand-over is in .molvane/HANDOVER.md")
                                : tr("พักทีมแล้ว แต่เขียน .molvane/HANDOVER.md ไม่ได้",
                                     "The team is paused, but .molvane/HANDOVER.md could not be written");
  runner::append_event(state, team, "", "info", outcome,
                       Json{{"handover", "done"}, {"file", ".molvane/HANDOVER.md"}, {"notes", notes.size()}});
  notify_owner(state, project.name, outcome);
}

// The row's handler unwraps twice: a missing "team" argument or a refused hand-over comes back as
// the command's error, otherwise the text for the owner is its result.
std::vector<app::CommandRow> handover_pause_command_rows() {
  return {
      {"pause_handover",
       app::Mode::immediate,
       {"team"},
       [](app::AppState& state, const app::Args& args) -> Result<Json> {
         std::string team = TRY(args.text("team"));
         return Json(TRY(pause_handover(state, team)));
       }},
  };
}

}  // namespace molvane::coord
