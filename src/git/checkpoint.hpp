#pragma once
// Restore points: a git history of the program's own per project and working folder, kept under
// the data folder's "checkpoints" apart from the project's own .git, which is never read or written.
// A point is a commit whose one-line message is the compact JSON text of its meta.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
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
// process group, at a long one, so a stuck git never keeps its repository's turn. A first point made
// in the background stages in parts, each with the long limit.
enum class GitLimit { staging, long_run };
inline constexpr uint64_t staging_limit_s = 25;
inline constexpr uint64_t long_git_limit_s = 600;
// The staging limit grows with what the staging may have to store, at a rate no disk in use is slower
// than: a big folder's first point is slow, not stuck.
inline constexpr uint64_t staging_bytes_per_s = 8ull * 1024 * 1024;
constexpr uint64_t staging_limit_for(uint64_t bytes) { return staging_limit_s + bytes / staging_bytes_per_s; }
// What one git run of the restore points may write: a file listing of a very big project fits, a
// runaway output does not (such a run fails rather than give part of a listing).
inline constexpr uint64_t point_git_output_bytes = 256ull * 1024 * 1024;
// git with the repository, the work tree and the fixed settings in front of `args`: its standard output
// as it is (bytes, untrimmed), or the failure text (git's trimmed standard error, "timeout", "git: …").
// `index`: an index file of the points' own folder to use instead of the repository's. `to_store`: the
// bytes a staging may hash, which lengthen its limit.
Result<std::string> checkpoint_git(app::AppState& state, const PointRepo& repo, const std::vector<std::string>& args,
                                   GitLimit limit = GitLimit::long_run, const fs::path& index = {},
                                   uint64_t to_store = 0);

// Files larger than this stay out of every point: hashing one would outlast any limit a turn can wait.
inline constexpr uint64_t max_point_file_bytes = 100ull * 1024 * 1024;
// A first point with more than this to store is made in the background, off the turn's path.
inline constexpr uint64_t first_point_inline_bytes = 128ull * 1024 * 1024;
inline constexpr uint64_t first_point_inline_files = 20'000;
// What one staging step of a background first point stores at most.
inline constexpr uint64_t first_point_part_bytes = 64ull * 1024 * 1024;
inline constexpr size_t first_point_part_files = 4'000;

// What the points of a folder do not hold, as its last staging found it (paths as git gives them).
struct Coverage {
  std::vector<std::string> left_out;  // files over max_point_file_bytes
  std::vector<std::string> nested;    // folders holding a git repository of their own
  bool covers(std::string_view path) const;
  // Each as the owner reads it: a nested folder ends in "/".
  std::vector<std::string> names() const;
};

// Stages the whole folder but what it cannot cover (the excluded patterns rewritten first, what a
// killed git left removed); the caller holds the repository's turn.
Result<Coverage> stage_folder(app::AppState& state, const CheckpointLock& held, const PointRepo& repo,
                              GitLimit limit = GitLimit::staging);
// Forgets that the folder was seen unchanged since the last staging: the next point reads it again.
// For whatever writes the folder or the points' index outside a point (a restore).
void forget_clean_mark(app::AppState& state, const PointRepo& repo);
// Takes a point of the folder (none is made when nothing changed since the newest: its id is given
// again); what it left out is named in its meta and, when `seen`, there. The caller holds the turn.
// While the folder's watch saw nothing change since the last staging that read it whole, the point
// is the newest one again without reading the folder (every tenth point, or one two minutes after
// that staging, reads it anyway).
Result<std::string> commit_checkpoint(app::AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                      const Json& meta, Coverage* seen = nullptr, GitLimit limit = GitLimit::staging);
// commit_checkpoint in a turn of its own; refused while the folder's first point is made.
Result<std::string> take_checkpoint(app::AppState& state, const PointRepo& repo, const Json& meta);
// "The folder's first restore point is still being made…" while a background first point runs.
Result<void> no_first_point_under_way(app::AppState& state, const PointRepo& repo);
// "--pathspec-from-file=…" naming a file of the points' own folder that lists `specs` (NUL apart):
// no command line is long enough for every path of a big folder. Add "--pathspec-file-nul".
Result<std::string> pathspec_argument(const PointRepo& repo, const std::vector<std::string>& specs,
                                      std::string_view name = "molvane-pathspec");
// Removes what a git killed part way leaves in the points' own folder: its index lock and temporary
// packs and objects. Only with the repository's turn held.
void clear_killed_git(const CheckpointLock& held, const PointRepo& repo);
// What of `coverage` the owner was not told of yet, now noted as told (in the points' own folder).
std::vector<std::string> newly_left_out(const CheckpointLock& held, const PointRepo& repo, const Coverage& coverage);
std::optional<std::string> checkpoint_head(app::AppState& state, const PointRepo& repo);
// "bad point id" unless 40 hex digits, "unknown point" unless a commit of the repository.
Result<void> checkpoint_exists(app::AppState& state, const PointRepo& repo, std::string_view id);
// What one row of the points' list may hold of its line: a longer subject is cut (its meta then a
// label of the first part), so a listing holds at most `count` rows of this size.
inline constexpr uint64_t point_row_bytes = 16 * 1024;
// Newest first, at most `count`, read from git as it writes; empty when git fails (no repository or
// no point yet); an error when git writes more than `count` rows can hold, or past the long limit.
Result<std::vector<CheckpointRow>> read_checkpoints(app::AppState& state, const PointRepo& repo, uint32_t count);
// The same, empty for an error.
std::vector<CheckpointRow> list_checkpoints(app::AppState& state, const PointRepo& repo, uint32_t count);
// One "%H%x1f%ct%x1f%s" line of git log as a row; none for a line that does not read.
std::optional<CheckpointRow> checkpoint_row(std::string_view line);
// git's output lines: a line feed ends one, a carriage return before it is dropped.
std::vector<std::string_view> output_lines(std::string_view text);
std::vector<NumstatEntry> numstat_entries(std::string_view numstat);
// The idle event's "files" (the first 30, null counts for binary files) and "files_sum".
runner::ChangedFiles changed_files_of(const std::vector<NumstatEntry>& entries);

// The runner's restore point before a turn: when the project wants points and the folder is there.
// A first point with much to store starts in the background instead; a turn without a point, and
// what points leave out, are told in the log.
std::optional<runner::RestorePoint> checkpoint_before_turn(app::AppState& state, const config::Team& team,
                                                           const config::Agent& member, const fs::path& folder);
// The files the turn changed since its point; none on any failure.
std::optional<runner::ChangedFiles> turn_changes(app::AppState& state, const runner::RestorePoint& point,
                                                 const fs::path& folder);
// The first point of a folder, made on the background thread: stored in parts with the stop checked
// between them, then committed; the folder's commands refuse while it runs. Told in the log.
void make_first_point(app::AppState& state, const PointRepo& repo, const std::string& team, const config::Agent& member,
                      std::stop_token stop);

// A point of the project folder before something writes into it (a picked attempt's merge): none when
// the project keeps no points, else its id or why it could not be taken.
Result<std::optional<std::string>> point_before_write(app::AppState& state, std::string_view team, const Json& meta);

}  // namespace molvane::git
