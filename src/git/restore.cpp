#include "git/restore.hpp"

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"

namespace molvane::git {

using app::AppState;

namespace {

constexpr size_t diff_chars = 200'000;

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

Result<std::vector<ChangePair>> point_changes(AppState& state, const CheckpointLock&, const PointRepo& repo,
                                              std::string_view id, std::optional<std::string_view> second) {
  TRY(checkpoint_exists(state, repo, id));
  if (second) TRY(checkpoint_exists(state, repo, *second));
  std::string out;
  if (second) {
    out = TRY(
        checkpoint_git(state, repo, {"diff", "--name-status", "--no-renames", std::string(id), std::string(*second)}));
  } else {
    TRY(checkpoint_git(state, repo, {"add", "-A", "--", "."}, GitLimit::staging));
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
  done.before = TRY(commit_checkpoint(state, held, repo, safety));
  done.files = TRY(point_changes(state, held, repo, done.before, id));
  if (done.files.empty()) return done;
  // The index becomes the point's tree and the folder follows it: what is new since is deleted,
  // what went is written back. Excluded and ignored files were never staged and stay as they are.
  TRY(checkpoint_git(state, repo, {"read-tree", "-u", "--reset", std::string(id)}));
  TRY(checkpoint_git(state, repo,
                     {"commit", "-q", "--allow-empty", "--no-verify", "-m",
                      restore_meta.dump(-1, ' ', false, Json::error_handler_t::replace)}));
  return done;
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
  TRY(checkpoint_git(state, repo, {"add", "-A", "--", "."}, GitLimit::staging));
  std::string diff =
      TRY(checkpoint_git(state, repo, {"diff", "--cached", "--no-color", std::string(id), "--", std::string(path)}));
  return cut_chars(to_valid_utf8(diff), diff_chars);
}

Result<Json> checkpoint_restore(AppState& state, std::string_view team, std::string_view agent, std::string_view id) {
  if (runner::team_busy(state, team))
    return fail(
        tr("ทีมกำลังทำงานอยู่ หยุดทีมชั่วคราวก่อน แล้วลองอีกครั้ง", "The team is working. Pause the team first, then try again."));
  PointRepo repo = TRY(checkpoint_repo(state, team, agent));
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
