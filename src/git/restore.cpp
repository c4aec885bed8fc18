#include "git/restore.hpp"

#include <algorithm>

#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/worker.hpp"

namespace molvane::git {

using app::AppState;

namespace {

constexpr size_t diff_chars = 200'000;

std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A point can hold a file where the folder now has one its own ignore rules keep out of every point
// (a newer .env, a link): it goes into the safety point first, so the restore never writes over
// anything without a way back. A folder holding such files where the point has a file would be
// deleted whole: the restore is refused before anything changes.
Result<void> keep_what_is_in_the_way(AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                     std::string_view id) {
  TRY(stage_folder(state, held, repo));
  std::string held_only = TRY(checkpoint_git(
      state, repo, {"diff", "--cached", "--name-only", "--no-renames", "-z", "--diff-filter=D", std::string(id)}));
  std::vector<std::string> in_the_way;
  for (const std::string& path : nul_fields(held_only)) {
    std::string prefix;
    for (const std::string& part : split(path, '/')) {
      prefix += prefix.empty() ? part : "/" + part;
      std::error_code ec;
      auto st = fs::symlink_status(repo.work / prefix, ec);
      if (ec || !fs::exists(st)) break;
      if (!fs::is_directory(st)) {
        in_the_way.push_back(prefix);
        break;
      }
      if (prefix.size() < path.size()) continue;
      // Without any exclusion: what the folder has there that the index does not hold.
      std::string untracked =
          TRY(checkpoint_git(state, repo, {"--literal-pathspecs", "ls-files", "-o", "-z", "--", prefix}));
      if (!untracked.empty())
        return fail(replace_all(tr("จุดนั้นมีไฟล์ {path} แต่ตอนนี้ที่นั่นเป็นโฟลเดอร์ที่มีไฟล์ซึ่งไม่มีจุดใดเก็บไว้ "
                                   "ย้ายโฟลเดอร์ออกไปก่อน แล้วลองอีกครั้ง",
                                   "The point holds a file {path} where the folder now has a folder of files no "
                                   "point keeps. Move that folder away first, then try again."),
                                "{path}", to_valid_utf8(prefix)));
    }
  }
  if (in_the_way.empty()) return {};
  std::sort(in_the_way.begin(), in_the_way.end());
  in_the_way.erase(std::unique(in_the_way.begin(), in_the_way.end()), in_the_way.end());
  std::vector<std::string> add = {"--literal-pathspecs", "add", "-f", "--"};
  add.insert(add.end(), in_the_way.begin(), in_the_way.end());
  TRY(checkpoint_git(state, repo, add, GitLimit::staging));
  return {};
}

}  // namespace

std::vector<ChangePair> name_status_entries(std::string_view text) {
  std::vector<ChangePair> out;
  for (std::string_view line : output_lines(text)) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    out.emplace_back(to_valid_utf8(line.substr(0, tab).substr(0, 1)), to_valid_utf8(line.substr(tab + 1)));
  }
  return out;
}

Json pairs_to_json(const std::vector<ChangePair>& pairs) {
  Json out = Json::array();
  for (const auto& [status, path] : pairs) out.push_back(Json::array({status, path}));
  return out;
}

Result<std::vector<ChangePair>> point_changes(AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                              std::string_view id, std::optional<std::string_view> second) {
  TRY(checkpoint_exists(state, repo, id));
  if (second) TRY(checkpoint_exists(state, repo, *second));
  std::string out;
  if (second) {
    out = TRY(
        checkpoint_git(state, repo, {"diff", "--name-status", "--no-renames", std::string(id), std::string(*second)}));
  } else {
    TRY(stage_folder(state, held, repo));
    out = TRY(checkpoint_git(state, repo, {"diff", "--cached", "--name-status", "--no-renames", std::string(id)}));
  }
  return name_status_entries(out);
}

Result<Restored> restore_checkpoint(AppState& state, const PointRepo& repo, std::string_view id,
                                    const Json& restore_meta) {
  CheckpointLock held(state, repo);
  TRY(checkpoint_exists(state, repo, id));
  Json safety = Json::object();
  safety["label"] = "before-restore";
  safety["of"] = std::string(id);
  Restored done;
  TRY(keep_what_is_in_the_way(state, held, repo, id));
  done.before = TRY(commit_checkpoint(state, held, repo, safety));
  done.files = TRY(point_changes(state, held, repo, done.before, id));
  if (done.files.empty()) return done;
  // A desk ended from here on leaves the folder part way: the note lets the next start finish it.
  TRY(write_file_atomic(
      cut_restore_note(repo),
      Json({{"work", repo.work.string()}, {"of", std::string(id)}, {"before", done.before}, {"meta", restore_meta}})
          .dump(-1, ' ', false, Json::error_handler_t::replace)));
  auto restored = write_restored(state, repo, id, restore_meta);
  std::error_code ec;
  fs::remove(cut_restore_note(repo), ec);
  TRY(restored);
  return done;
}

Result<void> write_restored(AppState& state, const PointRepo& repo, std::string_view id, const Json& restore_meta) {
  // The index becomes the point's tree and the folder follows it: what is new since is deleted,
  // what went is written back. Excluded and ignored files were never staged and stay as they are,
  // unless kept in the safety point first. Run again, it goes on from wherever a cut one stopped.
  TRY(checkpoint_git(state, repo, {"read-tree", "-u", "--reset", std::string(id)}));
  TRY(checkpoint_git(state, repo,
                     {"commit", "-q", "--allow-empty", "--no-verify", "-m",
                      restore_meta.dump(-1, ' ', false, Json::error_handler_t::replace)}));
  return {};
}

fs::path cut_restore_note(const PointRepo& repo) { return repo.git_dir / "molvane-restoring.json"; }

void finish_cut_restores(AppState& state) {
  std::error_code ec;
  for (const auto& project : fs::directory_iterator(facts_of(state).data_dir / "checkpoints", ec)) {
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(project.path(), inner)) {
      PointRepo repo{entry.path(), {}};
      auto text = read_file(cut_restore_note(repo));
      if (!text) continue;
      Json note = Json::parse(*text, nullptr, false);
      if (note.is_object() && note["work"].is_string() && note["of"].is_string() && note["meta"].is_object()) {
        repo.work = note["work"].get<std::string>();
        CheckpointLock held(state, repo);
        std::error_code gone;
        fs::remove(repo.git_dir / "index.lock", gone);
        auto done = write_restored(state, repo, note["of"].get<std::string>(), note["meta"]);
        // Tried again at the next start; the safety point is the way back meanwhile.
        log_failed_write("restore point: finishing a cut restore", done);
        if (!done) continue;
      }
      fs::remove(cut_restore_note(repo), inner);
    }
  }
}

Json checkpoint_list(AppState& state, std::string_view team, std::string_view agent) {
  Json out = Json::array();
  auto repo = checkpoint_repo(state, team, agent);
  if (!repo) return out;
  for (auto& row : list_checkpoints(state, *repo, 300)) {
    Json one = Json::object();
    one["id"] = row.id;
    one["ts"] = row.ts;
    one["meta"] = std::move(row.meta);
    out.push_back(std::move(one));
  }
  return out;
}

Result<Json> checkpoint_changes(AppState& state, std::string_view team, std::string_view agent, std::string_view id) {
  PointRepo repo = TRY(checkpoint_repo(state, team, agent));
  CheckpointLock held(state, repo);
  return pairs_to_json(TRY(point_changes(state, held, repo, id)));
}

Result<std::string> checkpoint_file_diff(AppState& state, std::string_view team, std::string_view agent,
                                         std::string_view id, std::string_view path) {
  PointRepo repo = TRY(checkpoint_repo(state, team, agent));
  CheckpointLock held(state, repo);
  TRY(checkpoint_exists(state, repo, id));
  // Refused before anything is staged, and git never reads the path as an option.
  if (path.starts_with('-') || path.find('\0') != std::string_view::npos) return fail("bad path");
  TRY(stage_folder(state, held, repo));
  std::string diff =
      TRY(checkpoint_git(state, repo, {"diff", "--cached", "--no-color", std::string(id), "--", std::string(path)}));
  return cut_chars(to_valid_utf8(diff), diff_chars);
}

Result<Json> checkpoint_restore(AppState& state, std::string_view team, std::string_view agent, std::string_view id) {
  auto working = [] {
    return fail(
        tr("ทีมกำลังทำงานอยู่ หยุดทีมชั่วคราวก่อน แล้วลองอีกครั้ง", "The team is working. Pause the team first, then try again."));
  };
  if (runner::team_busy(state, team)) return working();
  PointRepo repo = TRY(checkpoint_repo(state, team, agent));
  // Another project on the same folder has a repository of its own, but its member works in these files.
  if (runner::folder_turns_in_progress(state, repo.work) > 0) return working();
  Json meta = Json::object();
  meta["label"] = "restore";
  meta["of"] = std::string(id);
  Restored done = TRY(restore_checkpoint(state, repo, id, meta));
  // Thai in Thai, English in every other language.
  std::string text = not_thai() ? "Project folder taken back to an earlier point ({} files changed back)"
                                : "ย้อนโฟลเดอร์โปรเจกต์กลับไปยังจุดก่อนหน้าแล้ว (ย้อนคืน {} ไฟล์)";
  text = fill_positional(text, {std::to_string(done.files.size())});
  Json data = Json::object();
  data["restore"] = std::string(id);
  data["before"] = done.before;
  data["files"] = done.files.size();
  runner::append_event(state, team, "", "info", std::move(text), std::move(data));
  Json answer = Json::object();
  answer["before"] = done.before;
  answer["files"] = pairs_to_json(done.files);
  return answer;
}

}  // namespace molvane::git
