#include "git/restore.hpp"

#include <algorithm>
#include <set>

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

// A point can hold a file where the folder now has one its own ignore rules keep out of every point
// (a newer .env, a link): it goes into the safety point first, so the restore never writes over
// anything without a way back. A folder holding such files where the point has a file would be
// deleted whole: the restore is refused before anything changes.
Result<void> keep_what_is_in_the_way(AppState& state, const PointRepo& repo,
                                     const std::vector<std::string>& held_only) {
  std::vector<std::string> in_the_way;
  for (const std::string& path : held_only) {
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

// One change of `git diff --raw -z`; a side that is a repository of its own (a link to its commit)
// marks it.
struct RawChange {
  std::string status;
  std::string path;
  bool gitlink = false;
};

// ":old-mode new-mode old new status" NUL path NUL, for each change (renames off).
std::vector<RawChange> raw_entries(std::string_view text) {
  std::vector<RawChange> out;
  auto fields = split_nonempty(text, '\0');
  for (size_t i = 0; i + 1 < fields.size();) {
    if (!fields[i].starts_with(':')) {
      ++i;
      continue;
    }
    auto parts = split(std::string_view(fields[i]).substr(1), ' ');
    if (parts.size() >= 5 && !parts[4].empty())
      out.push_back({parts[4].substr(0, 1), fields[i + 1], parts[0] == "160000" || parts[1] == "160000"});
    i += 2;
  }
  return out;
}

// Every change the diff gives, repositories of their own included.
Result<std::vector<RawChange>> raw_changes(AppState& state, const PointRepo& repo, std::vector<std::string> sides) {
  std::vector<std::string> args = {"diff", "--raw", "-z", "--no-renames", "--no-abbrev"};
  args.insert(args.end(), sides.begin(), sides.end());
  return raw_entries(TRY(checkpoint_git(state, repo, args)));
}

// Only what points cover: never a folder with a repository of its own, nor a file left out.
std::vector<RawChange> covered(std::vector<RawChange> changes, const Coverage& coverage) {
  std::erase_if(changes, [&](const RawChange& c) { return c.gitlink || !coverage.covers(c.path); });
  return changes;
}

std::vector<ChangePair> shown(const std::vector<RawChange>& changes) {
  std::vector<ChangePair> out;
  for (const auto& c : changes) out.emplace_back(c.status, to_valid_utf8(c.path));
  return out;
}

// The tree the restore puts the folder to: the safety point with the chosen paths as the point has
// them, built in an index of its own.
Result<std::string> restore_tree(AppState& state, const PointRepo& repo, const std::string& before, std::string_view id,
                                 const std::vector<std::string>& paths) {
  const fs::path index = repo.git_dir / "molvane-restore.index";
  std::error_code ec;
  fs::remove(index, ec);
  auto built = [&]() -> Result<std::string> {
    TRY(checkpoint_git(state, repo, {"read-tree", before}, GitLimit::long_run, index));
    std::string from = TRY(pathspec_argument(repo, paths, "molvane-restore-paths"));
    TRY(checkpoint_git(state, repo,
                       {"--literal-pathspecs", "reset", "-q", std::string(id), from, "--pathspec-file-nul"},
                       GitLimit::long_run, index));
    return std::string(trim(TRY(checkpoint_git(state, repo, {"write-tree"}, GitLimit::long_run, index))));
  }();
  fs::remove(index, ec);
  return built;
}

Result<std::vector<ChangePair>> listed_pairs(const Json& listed) {
  if (!listed.is_array()) return fail(std::string("bad list"));
  std::vector<ChangePair> out;
  for (const auto& item : listed) {
    if (!item.is_array() || item.size() < 2 || !item[0].is_string() || !item[1].is_string())
      return fail(std::string("bad list"));
    out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  }
  return out;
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
  if (second) return shown(covered(TRY(raw_changes(state, repo, {std::string(id), std::string(*second)})), {}));
  Coverage coverage = TRY(stage_folder(state, held, repo));
  return shown(covered(TRY(raw_changes(state, repo, {"--cached", std::string(id)})), coverage));
}

Result<Restored> restore_checkpoint(AppState& state, const PointRepo& repo, std::string_view id,
                                    const Json& restore_meta, const std::optional<std::vector<ChangePair>>& listed) {
  TRY(no_first_point_under_way(state, repo));
  CheckpointLock held(state, repo);
  TRY(checkpoint_exists(state, repo, id));
  Restored done;
  Coverage coverage = TRY(stage_folder(state, held, repo));
  for (const auto& name : coverage.names()) done.not_covered.push_back(to_valid_utf8(name));
  // From the point to the folder now: what the owner may have been shown.
  std::set<std::string> chosen;
  std::vector<std::string> held_only;
  std::set<std::string> on_list;
  if (listed)
    for (const auto& [status, path] : *listed) on_list.insert(path);
  for (const auto& c : covered(TRY(raw_changes(state, repo, {"--cached", std::string(id)})), coverage)) {
    if (listed && !on_list.contains(to_valid_utf8(c.path))) {
      done.since.emplace_back(c.status, to_valid_utf8(c.path));
      continue;
    }
    chosen.insert(c.path);
    if (c.status == "D") held_only.push_back(c.path);
  }
  TRY(keep_what_is_in_the_way(state, repo, held_only));
  Json safety = Json::object();
  safety["label"] = "before-restore";
  safety["of"] = std::string(id);
  done.before = TRY(commit_checkpoint(state, held, repo, safety));
  // From the safety point to the point: what the restore writes, of the chosen paths only.
  auto all = TRY(raw_changes(state, repo, {done.before, std::string(id)}));
  std::vector<RawChange> back = all;
  std::erase_if(back, [&](const RawChange& c) { return c.gitlink || !chosen.contains(c.path); });
  done.files = shown(back);
  if (back.empty()) return done;
  std::string tree(id);
  if (back.size() != all.size()) {
    std::vector<std::string> paths;
    for (const auto& c : back) paths.push_back(c.path);
    tree = TRY(restore_tree(state, repo, done.before, id, paths));
  }
  // A desk ended from here on leaves the folder part way: the note lets the next start finish it.
  TRY(write_file_atomic(cut_restore_note(repo), Json({{"work", repo.work.string()},
                                                      {"of", std::string(id)},
                                                      {"tree", tree},
                                                      {"before", done.before},
                                                      {"meta", restore_meta}})
                                                    .dump(-1, ' ', false, Json::error_handler_t::replace)));
  auto restored = write_restored(state, repo, tree, restore_meta);
  std::error_code ec;
  fs::remove(cut_restore_note(repo), ec);
  TRY(restored);
  return done;
}

Result<void> write_restored(AppState& state, const PointRepo& repo, std::string_view tree, const Json& restore_meta) {
  // The index becomes the tree and the folder follows it: what is new since is deleted, what went is
  // written back. Excluded and ignored files were never staged and stay as they are, unless kept in
  // the safety point first; so do what points do not cover. Run again, it goes on from wherever a cut
  // one stopped.
  forget_clean_mark(state, repo);
  TRY(checkpoint_git(state, repo, {"read-tree", "-u", "--reset", std::string(tree)}));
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
        clear_killed_git(held, repo);
        // Stopped after the restored state's point, right after its safety point, was made: the restore
        // is done, and what the folder holds now is the owner's since.
        if (note["before"].is_string()) {
          auto parent = checkpoint_git(state, repo, {"rev-parse", "-q", "--verify", "HEAD^1"});
          if (parent && trim(*parent) == note["before"].get<std::string>()) {
            fs::remove(cut_restore_note(repo), inner);
            continue;
          }
        }
        // A note written before only the whole point was restored names no tree.
        const std::string tree = note.contains("tree") && note["tree"].is_string() ? note["tree"].get<std::string>()
                                                                                   : note["of"].get<std::string>();
        auto done = write_restored(state, repo, tree, note["meta"]);
        // Tried again at the next start; the safety point is the way back meanwhile.
        log_failed_write("restore point: finishing a cut restore", done);
        if (!done) continue;
      }
      fs::remove(cut_restore_note(repo), inner);
    }
  }
}

Result<Json> checkpoint_list(AppState& state, std::string_view team, std::string_view agent) {
  Json out = Json::array();
  auto repo = checkpoint_repo(state, team, agent);
  if (!repo) return out;
  for (auto& row : TRY(read_checkpoints(state, *repo, 300))) {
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
  TRY(no_first_point_under_way(state, repo));
  CheckpointLock held(state, repo);
  return pairs_to_json(TRY(point_changes(state, held, repo, id)));
}

Result<std::string> checkpoint_file_diff(AppState& state, std::string_view team, std::string_view agent,
                                         std::string_view id, std::string_view path) {
  PointRepo repo = TRY(checkpoint_repo(state, team, agent));
  TRY(no_first_point_under_way(state, repo));
  CheckpointLock held(state, repo);
  TRY(checkpoint_exists(state, repo, id));
  // Refused before anything is staged, and git never reads the path as an option.
  if (path.starts_with('-') || path.find('\0') != std::string_view::npos) return fail("bad path");
  Coverage coverage = TRY(stage_folder(state, held, repo));
  if (!coverage.covers(path)) return std::string();
  std::string diff =
      TRY(checkpoint_git(state, repo, {"diff", "--cached", "--no-color", std::string(id), "--", std::string(path)}));
  return cut_chars(to_valid_utf8(diff), diff_chars);
}

Result<Json> checkpoint_restore(AppState& state, std::string_view team, std::string_view agent, std::string_view id,
                                const std::optional<Json>& listed) {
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
  std::optional<std::vector<ChangePair>> shown_list;
  if (listed) shown_list = TRY(listed_pairs(*listed));
  Restored done = TRY(restore_checkpoint(state, repo, id, meta, shown_list));
  // Thai in Thai, English in every other language.
  std::string text = not_thai() ? "Project folder taken back to an earlier point ({} files changed back)"
                                : "ย้อนโฟลเดอร์โปรเจกต์กลับไปยังจุดก่อนหน้าแล้ว (ย้อนคืน {} ไฟล์)";
  text = fill_positional(text, {std::to_string(done.files.size())});
  Json data = Json::object();
  data["restore"] = std::string(id);
  data["before"] = done.before;
  data["files"] = done.files.size();
  if (!done.since.empty()) data["since"] = done.since.size();
  runner::append_event(state, team, "", "info", std::move(text), std::move(data));
  Json answer = Json::object();
  answer["before"] = done.before;
  answer["files"] = pairs_to_json(done.files);
  // Only when there is something to say: an answer as older desks gave it otherwise.
  if (!done.since.empty()) answer["since"] = pairs_to_json(done.since);
  if (!done.not_covered.empty()) answer["not_covered"] = done.not_covered;
  return answer;
}

}  // namespace molvane::git
