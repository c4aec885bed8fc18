/*
 * Merges a member's branch into the project folder, one merge at a time for a project, and cancels
 * it when git cannot finish. A slot in the shared files state refuses a second merge and shows the
 * exit what is still running. A marker file on disk outlives a crash, so clear_leftover_merge can
 * later tell the desk's own cut-off merge from one the owner began. The order in
 * merge_member_branch matters: slot, closing flag, leftovers, the owner's merge, saving the
 * member's work, the gates, then git's merge. Tool calls enter through serve_merge, which lets
 * only a boss pass.
 */
#include "files/merge.hpp"

#include <thread>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "board/asks.hpp"
#include "board/review.hpp"
#include "board/rules.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project.hpp"
#include "files/state.hpp"
#include "files/worktree.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"
#include "runner/teammates.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {

namespace fs = std::filesystem;
using board::fill_text;
using runner::run_git;

namespace {

// Holds the project's merge slot for as long as it lives.
class MergeSlot {
 public:
  MergeSlot(app::AppState& state, std::string team) : state_(state), team_(std::move(team)) {
    // insert reports false in `second` when the team is already in the set, and then this object
    // holds nothing. The lock lasts for this one statement.
    held_ = state_of(state_).merging.lock()->insert(team_).second;
  }
  ~MergeSlot() {
    // A refused slot must not erase: the entry belongs to the merge that is running, and removing
    // it would let a third one in.
    if (held_) state_of(state_).merging.lock()->erase(team_);
  }
  MergeSlot(const MergeSlot&) = delete;
  MergeSlot& operator=(const MergeSlot&) = delete;
  bool held() const { return held_; }

 private:
  app::AppState& state_;
  std::string team_;
  bool held_ = false;
};

Result<fs::path> marker_path(app::AppState& state, std::string_view team) {
  return config::id_file_path(facts_of(state).data_dir / "merges", team, ".json");
}

// Says, while the desk's own merge runs, which merge it is: the project folder, HEAD before it and
// the commit merged. Removed when git has ended, so a marker found later belongs to a merge cut off.
class MergeMarker {
 public:
  MergeMarker(app::AppState& state, std::string_view team, const Json& merge) {
    // A marker that cannot be written does not stop the merge; path_ stays empty and the
    // destructor has nothing to remove.
    if (auto p = marker_path(state, team); p && write_json_file(*p, merge)) path_ = *p;
  }
  // Runs on success and on conflict alike. The marker is made after the slot and so destroyed
  // before it, which keeps it from deleting the marker of the next merge.
  ~MergeMarker() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  MergeMarker(const MergeMarker&) = delete;
  MergeMarker& operator=(const MergeMarker&) = delete;

 private:
  fs::path path_;
};

// The full hash of the commit, or an empty text when the name does not lead to one. "^{commit}"
// follows a tag to its commit and refuses other objects, so results can be compared as text.
std::string rev(app::AppState& state, const fs::path& dir, const std::string& name) {
  auto r = run_git(state, dir, {"rev-parse", "--quiet", "--verify", name + "^{commit}"}, 10);
  return r.ok ? r.output : std::string();
}

}  // namespace

// Must run while no merge of the desk's own is under way in the project, as a live marker would
// look like a leftover. Without a marker it does nothing; one that is not a JSON object is
// deleted.
void clear_leftover_merge(app::AppState& state, std::string_view team) {
  auto path = marker_path(state, team);
  if (!path) return;
  auto text = read_file(*path);
  if (!text) return;
  auto marker = parse_json(*text);
  std::error_code ec;
  if (!marker || !marker->is_object()) {
    fs::remove(*path, ec);
    return;
  }
  // A missing key or a value that is no string reads as empty, which the tests below treat as
  // unknown.
  auto text_of = [&](const char* key) {
    auto it = marker->find(key);
    return it != marker->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const fs::path dir(text_of("folder"));
  const std::string before = text_of("head"), merged = text_of("merge");
  // With no MERGE_HEAD there is nothing to clear in git, and just the marker goes. Otherwise, for
  // a marker with head A and merge B, MERGE_HEAD must be B and HEAD a commit with the parents A
  // and B. On a mismatch the marker stays as well.
  if (!dir.empty() && !rev(state, dir, "MERGE_HEAD").empty()) {
    // Only a MERGE_HEAD behind the very commit this merge made is ours to clear; a merge stopped
    // before its commit, or another one, stays for the owner.
    if (before.empty() || merged.empty() || rev(state, dir, "MERGE_HEAD") != merged ||
        rev(state, dir, "HEAD^1") != before || rev(state, dir, "HEAD^2") != merged)
      return;
    // Removing these files ends the merge state and leaves the finished commit and the working
    // tree alone.
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE"}) {
      // Git is asked for the place because in a linked worktree .git is a file and these lie
      // elsewhere. An absolute answer replaces `dir` in the join, a relative one is added to it.
      auto where = run_git(state, dir, {"rev-parse", "--git-path", name}, 10);
      if (where.ok && !where.output.empty()) fs::remove(dir / fs::path(where.output), ec);
    }
  }
  fs::remove(*path, ec);
}

void clear_leftover_merges(app::AppState& state) {
  // The ids are copied so that the config lock is free again before git runs, which can take
  // seconds for a project.
  std::vector<std::string> teams;
  {
    auto config = facts_of(state).config.lock();
    for (const auto& t : config->teams) teams.push_back(t.id);
  }
  for (const auto& team : teams) clear_leftover_merge(state, team);
}

// The flag is set before the set is looked at, while a merge takes its slot before it reads the
// flag. So a merge either sees the flag and gives up or is seen here and waited for. After `bound`
// the wait ends even if one is still running.
void finish_merges_at_exit(app::AppState& state, std::chrono::milliseconds bound) {
  auto& files = state_of(state);
  *files.merges_closed.lock() = true;
  const auto until = std::chrono::steady_clock::now() + bound;
  // The set's lock is released before the sleep; otherwise a finishing merge could not take its
  // team out.
  while (!files.merging.lock()->empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Result<std::string> merge_member_branch(app::AppState& state, std::string_view team, std::string_view member_text,
                                        Gates gates) {
  // Copies, because the pointers into the config hold only under its lock, and the work below runs
  // long after it is released.
  config::Team project;
  config::Agent member;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    const config::Agent* a = runner::find_member_named(t->agents, member_text);
    if (!a) return fail(fill_text("ไม่มีสมาชิกชื่อ '{}'", "There is no member named '{}'", {std::string(member_text)}));
    project = *t;
    member = *a;
  }
  const std::string folder = TRY(existing_project_folder(state, team));
  const fs::path dir(folder);
  const std::string& name = member.name;
  const std::string branch = runner::member_branch(member);
  // The full "refs/heads/" name keeps a tag of the same name from being taken for the branch.
  if (!run_git(state, dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, 10).ok)
    return fail(name + " " + tr("ยังไม่มีงานบน branch แยก", "has no work on a separate branch yet"));

  // A second merge into the same project waits for nothing: it is refused, so a failing one can
  // never abort the other's merge.
  MergeSlot slot(state, project.id);
  if (!slot.held())
    return fail(tr("กำลังรวมงานอื่นเข้าโปรเจกต์นี้อยู่ รอให้เสร็จแล้วลองอีกครั้ง",
                   "Another merge into this project is under way. Wait for it to finish, then try again."));
  // Git cut off at exit would leave its merge half cleaned up.
  if (*state_of(state).merges_closed.lock())
    return fail(tr("Molvane กำลังปิด รวมงานอีกครั้งหลังเปิดใหม่", "Molvane is closing. Merge again once it has started."));
  // A merge of the desk's own cut off after its commit left MERGE_HEAD behind; no merge of ours runs now.
  clear_leftover_merge(state, project.id);
  // The owner's own merge in progress is theirs to finish; aborting it would lose their work.
  if (run_git(state, dir, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD"}, 10).ok)
    return fail(
        tr("มีการรวมงาน (merge) ค้างอยู่ในโฟลเดอร์โปรเจกต์ ทำให้เสร็จหรือยกเลิกก่อน แล้วค่อยรวมอีกครั้ง",
           "A merge is already in progress in the project folder. Finish or abort it first, then merge again."));

  // A merge takes commits only, so changes still uncommitted in the member's own folder are
  // committed first. During a turn the files may be half written, and the merge is refused
  // instead.
  if (member.isolated && !member.cwd.empty()) {
    auto status = run_git(state, fs::path(member.cwd), {"status", "--porcelain"}, 15);
    if (!trim(status.output).empty()) {
      if (runner::member_running(state, project.id, member.id))
        return fail(
            name + " " +
            tr("กำลังทำงานอยู่ รอให้จบรอบก่อน แล้วค่อยรวม", "is working right now. Wait for the turn to end, then merge."));
      commit_member_work(state, project.id, member, "Save work before merging");
    }
  }
  const std::string base = runner::base_branch(state, dir);
  // Counts the commits on the branch that the base lacks. "0" returns as success with a message,
  // since there is nothing to fix.
  auto ahead = run_git(state, dir, {"rev-list", "--count", base + ".." + branch}, 15);
  if (trim(ahead.output) == "0") return name + " " + tr("ไม่มีงานใหม่ให้รวม", "has no new work to merge");

  if (gates == Gates::on) {
    if (project.security_gate) {
      // Three dots compare with the common ancestor, so the scan covers what the branch added and
      // not what the base gained meanwhile.
      auto scan = board::scan_work_for_secrets(state, dir,
                                               {.diffs = {base + "..." + branch}, .untracked = board::Untracked::skip});
      if (!scan.passes())
        return fail(replace_all(tr("งานของ {name} ยังไม่ถูกรวม", "{name}'s work is not merged"), "{name}", name) + "\n" +
                    board::gate_refusal(scan));
    }
    std::string check = trim_unicode(project.check_cmd);
    // The checks run on the member's own folder, so a member who is not isolated has none to run.
    // The merge is stopped by a verdict that failed, not by the lack of one.
    if (!check.empty() && member.isolated) {
      auto verdict = board::asks_of(state).run_project_checks(state, project, member.id);
      if (verdict && !verdict->passed)
        return fail(
            fill_text("ยังไม่รวม: การตรวจของโปรเจกต์ (`{}`) ไม่ผ่านบนงานของ {} จึงคง {} ไว้ตามเดิม ส่งผลที่ไม่ผ่านให้ {} "
                      "แก้ แล้วรวมอีกครั้ง",
                      "Not merged: the project's checks (`{}`) fail on {}'s work, so {} stays as it is. Send {} "
                      "the failure to fix, then merge again.",
                      {check, name, base, name}) +
            "\n\n" + verdict->output);
    }
  }

  const std::string message = fill_text("รวมงานของ {} ({})", "Merge {}'s work ({})", {name, branch});
  // Read after the work was saved, so it includes that commit. Merging this hash and not the
  // branch name keeps marker and merge on the same commit even if the branch moves.
  const std::string tip = rev(state, dir, "refs/heads/" + branch);
  if (tip.empty()) return fail(name + " " + tr("ยังไม่มีงานบน branch แยก", "has no work on a separate branch yet"));
  // Kept until the merge is made or cancelled.
  MergeMarker marker(state, project.id, Json{{"folder", folder}, {"head", rev(state, dir, "HEAD")}, {"merge", tip}});
  // The identity is given for this one command, so the merge works in a project without one and
  // leaves its settings alone. --no-ff makes a merge commit even where a fast-forward would do;
  // clear_leftover_merge relies on its two parents.
  auto merged = run_git(state, dir,
                        {"-c", "user.name=Molvane", "-c", "user.email=" + std::string(runner::merge_committer_email),
                         "merge", "--no-ff", "-m", message, tip},
                        120);
  if (merged.ok) {
    // HEAD~1 is the first parent, the project as it stood before, so the figures show what the
    // merge brought in.
    auto stat = run_git(state, dir, {"diff", "--shortstat", "HEAD~1", "HEAD"}, 20);
    std::string text = fill_text("รวมงานของ {} เข้า {} แล้ว ({})", "Merged {}'s work into {} ({})",
                                 {name, base, std::string(trim(stat.output))});
    runner::append_event(state, team, member.id, "info", text, Json{{"merged", branch}});
    return text;
  }
  // Must be read before the abort, which clears the unmerged entries and would leave this list
  // empty.
  auto conflicts = run_git(state, dir, {"diff", "--name-only", "--diff-filter=U"}, 15);
  run_git(state, dir, {"merge", "--abort"}, 30);
  std::vector<std::string> files;
  for (const auto& line : split(conflicts.output, '\n'))
    if (!trim(line).empty()) files.emplace_back(trim(line));
  if (!files.empty())
    return fail(
        fill_text("รวมไม่ได้เพราะไฟล์เดียวกันถูกแก้ต่างกัน (ยกเลิกการรวมแล้ว {} ไม่เปลี่ยน): {} ให้ {} รัน `git merge {}` "
                  "ในพื้นที่งานของตัวเอง แก้ conflict แล้วรายงานอีกครั้ง",
                  "Could not merge because the same files were changed in different ways (the merge was cancelled "
                  "and {} is unchanged): {}. Have {} run `git merge {}` in their own workspace, resolve the "
                  "conflicts, then report again.",
                  {base, join(files, ", "), name, base}));
  // No conflicting files means git refused for another reason, such as local changes the merge
  // would overwrite. The abort above then had nothing to undo, and its result is not looked at.
  return fail(fill_text("รวมไม่ได้: {}", "Could not merge: {}", {cut_chars(merged.output, 400)}));
}

// The config lock ends with its block, because merge_member_branch takes it again. An unknown team
// leaves `boss` false and gets the same refusal as a member who may not merge. The gates are on
// for this way in.
bridge::ToolAnswer serve_merge(app::AppState& state, const bridge::ToolCall& call) {
  bool boss = false;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, call.team);
    boss = t && config::may_act_as_boss(*t, call.agent);
  }
  if (!boss)
    return bridge::ToolAnswer::failure(
        tr("เฉพาะ boss เท่านั้นที่รวมงานได้ แจ้ง boss แทน", "Only the boss can merge work. Tell the boss instead."));
  auto result = merge_member_branch(state, call.team, call.text("member"), Gates::on);
  return result ? bridge::ToolAnswer::success(*result) : bridge::ToolAnswer::failure(result.error());
}

}  // namespace molvane::files
