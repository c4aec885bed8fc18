#pragma once
// Restore points: a git history of the program's own per project and working folder, kept under
// the data folder's "checkpoints" apart from the project's own .git, which is never read or written.
// A point is a commit whose one-line message is the compact JSON text of its meta.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state_fwd.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "git/state.hpp"
#include "runner/asks.hpp"

namespace molvane::git {

namespace fs = std::filesystem;

// A restore-point repository and the working folder it keeps (the folder's text as configured).
struct PointRepo {
  fs::path git_dir;
  fs::path work;
};

struct CheckpointRow {
  std::string id;
  uint64_t ts = 0;  // committer time, Unix ms
  Json meta;
};

struct NumstatEntry {
  std::string path;
  std::optional<std::pair<uint64_t, uint64_t>> counts;  // added, removed; none for a binary file
};

// The one operation on a repository that may stage, commit or restore now; see RepoTurns.
class CheckpointLock {
 public:
  CheckpointLock(app::AppState& state, const PointRepo& repo);
  const std::string& repo() const { return turn_.repo(); }

 private:
  RepoTurns::Turn turn_;
};

// 64-bit FNV-1a over the path text's bytes as they are, as sixteen lower-case hex digits.
std::string folder_hash(std::string_view path_text);
// data_dir/checkpoints/<project id>/<hash>.git; an id that is not a plain name is refused.
Result<fs::path> checkpoint_git_dir(const fs::path& data_dir, std::string_view project,
                                    std::string_view working_folder);
// The repository of a member's own folder, or of the project folder (an empty or unknown member id,
// or a member without a folder of its own). "Project not found".
Result<PointRepo> checkpoint_repo(app::AppState& state, std::string_view project, std::string_view member);

// The staging step alone has the short limit ("timeout"); every other call still ends, with its whole
// process group, at a long one, so a stuck git never keeps its repository's turn.
enum class GitLimit { staging, long_run };
inline constexpr uint64_t staging_limit_s = 25;
inline constexpr uint64_t long_git_limit_s = 600;
// git with the repository, the work tree and the fixed settings in front of `args`: its standard output
// as it is (bytes, untrimmed), or the failure text (git's trimmed standard error, "timeout", "git: …").
Result<std::string> checkpoint_git(app::AppState& state, const PointRepo& repo, const std::vector<std::string>& args,
                                   GitLimit limit = GitLimit::long_run);

// Stages the whole folder (the excluded patterns rewritten first); the caller holds the repository's turn.
Result<void> stage_folder(app::AppState& state, const CheckpointLock& held, const PointRepo& repo);
// Takes a point of the folder (none is made when nothing changed since the newest: its id is given
// again); the caller holds the repository's turn.
Result<std::string> commit_checkpoint(app::AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                      const Json& meta);
// commit_checkpoint in a turn of its own.
Result<std::string> take_checkpoint(app::AppState& state, const PointRepo& repo, const Json& meta);
std::optional<std::string> checkpoint_head(app::AppState& state, const PointRepo& repo);
// "bad point id" unless 40 hex digits, "unknown point" unless a commit of the repository.
Result<void> checkpoint_exists(app::AppState& state, const PointRepo& repo, std::string_view id);
// Newest first, at most `count`; empty when git fails (no repository or no point yet).
std::vector<CheckpointRow> list_checkpoints(app::AppState& state, const PointRepo& repo, uint32_t count);
// One "%H%x1f%ct%x1f%s" line of git log as a row; none for a line that does not read.
std::optional<CheckpointRow> checkpoint_row(std::string_view line);
// git's output lines: a line feed ends one, a carriage return before it is dropped.
std::vector<std::string_view> output_lines(std::string_view text);
std::vector<NumstatEntry> numstat_entries(std::string_view numstat);
// The idle event's "files" (the first 30, null counts for binary files) and "files_sum".
runner::ChangedFiles changed_files_of(const std::vector<NumstatEntry>& entries);

// The runner's restore point before a turn: when the project wants points and the folder is there.
std::optional<runner::RestorePoint> checkpoint_before_turn(app::AppState& state, const config::Team& team,
                                                           const config::Agent& member, const fs::path& folder);
// The files the turn changed since its point; none on any failure.
std::optional<runner::ChangedFiles> turn_changes(app::AppState& state, const runner::RestorePoint& point,
                                                 const fs::path& folder);

}  // namespace molvane::git
