#pragma once
// The restore-point commands of a project or a member's own folder: list the points, the files that
// differ from one now, one file's difference, and putting the whole folder back to a point after a
// safety point of the present state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "git/checkpoint.hpp"

namespace molvane::git {

// (status letter, path as git prints it)
using ChangePair = std::pair<std::string, std::string>;

std::vector<ChangePair> name_status_entries(std::string_view text);
Json pairs_to_json(const std::vector<ChangePair>& pairs);
// From the point to the folder now (staged first), or between two points; the caller holds the turn.
Result<std::vector<ChangePair>> point_changes(app::AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                              std::string_view id, std::optional<std::string_view> second = {});

struct Restored {
  std::string before;  // the safety point
  std::vector<ChangePair> files;
  // Changed after the owner's list was made and not on it: left as they are.
  std::vector<ChangePair> since;
  // What points do not hold (files too big, folders with a repository of their own): left as they are.
  std::vector<std::string> not_covered;
};
// Takes the repository's turn itself. With `listed` (the changes the owner was shown, as
// checkpoint_changes gave them) only those files are put back; without, every change is.
Result<Restored> restore_checkpoint(app::AppState& state, const PointRepo& repo, std::string_view id,
                                    const Json& restore_meta,
                                    const std::optional<std::vector<ChangePair>>& listed = std::nullopt);

// The folder put back to `tree` (a point, or the tree of what a restore puts back), then the restored
// state's point; a restore cut part way goes on from wherever the folder is. The caller holds the turn.
Result<void> write_restored(app::AppState& state, const PointRepo& repo, std::string_view tree,
                            const Json& restore_meta);
// Where a restore under way notes what it does, until it is done.
fs::path cut_restore_note(const PointRepo& repo);
// At start-up: every restore a stop of the desk cut part way is finished.
void finish_cut_restores(app::AppState& state);

Result<Json> checkpoint_list(app::AppState& state, std::string_view team, std::string_view agent);
Result<Json> checkpoint_changes(app::AppState& state, std::string_view team, std::string_view agent,
                                std::string_view id);
Result<std::string> checkpoint_file_diff(app::AppState& state, std::string_view team, std::string_view agent,
                                         std::string_view id, std::string_view path);
// `listed`: the changes the confirmation showed, [[status, path], …]; none restores every change.
Result<Json> checkpoint_restore(app::AppState& state, std::string_view team, std::string_view agent,
                                std::string_view id, const std::optional<Json>& listed = std::nullopt);

}  // namespace molvane::git
