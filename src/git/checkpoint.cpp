#include "git/checkpoint.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::git {

using app::AppState;

namespace {

// Dependency, build and cache folders stay out of the history; .molvane is the desk's own.
constexpr const char* excluded[] = {"node_modules/", "target/",      "dist/",     "build/",       ".next/",
                                    ".nuxt/",        ".venv/",       "venv/",     "__pycache__/", ".gradle/",
                                    "Pods/",         "DerivedData/", ".DS_Store", "*.log",        ".molvane/"};

const std::vector<std::string> stage_all = {"add", "-A", "--", "."};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// File bytes are kept as they are: no line-ending conversion, and none of the folder's own filters,
// keyword expansion or re-encoding, whatever its .gitattributes asks.
constexpr std::string_view point_attributes = "* -text -filter -ident -working-tree-encoding\n";

Result<void> ensure_repository(AppState& state, const PointRepo& repo) {
  std::error_code ec;
  if (!is_file(repo.git_dir / "HEAD")) {
    fs::create_directories(repo.git_dir, ec);
    if (ec) return fail(ec.message());
    TRY(checkpoint_git(state, repo, {"init", "-q"}));
  }
  // Checked every time: a first point cut off between "init" and this write must not go without it.
  const fs::path attributes = repo.git_dir / "info" / "attributes";
  if (auto now = read_file(attributes); now && *now == point_attributes) return {};
  fs::create_directories(repo.git_dir / "info", ec);
  if (ec) return fail(ec.message());
  return write_file_atomic(attributes, point_attributes);
}

Result<void> write_exclusions(const PointRepo& repo) {
  std::error_code ec;
  fs::create_directories(repo.git_dir / "info", ec);
  if (ec) return fail(ec.message());
  std::string text;
  for (const char* pattern : excluded) text += std::string(pattern) + "\n";
  return write_file_atomic(repo.git_dir / "info" / "exclude", text);
}

std::optional<uint64_t> count_field(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return parse_count(s);
}

bool is_point_id(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

CheckpointLock::CheckpointLock(AppState& state, const PointRepo& repo)
    : turn_(state_of(state).repos, repo.git_dir.lexically_normal().string()) {}

std::string folder_hash(std::string_view path_text) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : path_text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}", h);
}

Result<fs::path> checkpoint_git_dir(const fs::path& data_dir, std::string_view project,
                                    std::string_view working_folder) {
  fs::path dir = TRY(config::id_file_path(data_dir / "checkpoints", project));
  return dir / (folder_hash(working_folder) + ".git");
}

Result<PointRepo> checkpoint_repo(AppState& state, std::string_view project, std::string_view member) {
  std::string id, folder;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* team = config::find_team(cfg->teams, project);
    if (!team) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    id = team->id;
    folder = team->cwd;
    const config::Agent* m = member.empty() ? nullptr : config::find_member(team->agents, member);
    if (m && !trim(m->cwd).empty()) folder = m->cwd;
  }
  fs::path git_dir = TRY(checkpoint_git_dir(facts_of(state).data_dir, id, folder));
  return PointRepo{std::move(git_dir), fs::path(folder)};
}

Result<std::string> checkpoint_git(AppState& state, const PointRepo& repo, const std::vector<std::string>& args,
                                   GitLimit limit) {
  RunOptions run{.program = "git",
                 .cwd = repo.work,
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = limit == GitLimit::staging ? staging_limit_s : long_git_limit_s};
  // Its own settings, not the desk's other git calls': nothing of the machine's or the project's own
  // setup may change what a point holds.
  run.args = {"--git-dir=" + repo.git_dir.string(),
              "--work-tree=" + repo.work.string(),
              "-c",
              "user.name=Molvane",
              "-c",
              "user.email=restore-points@molvane.invalid",
              "-c",
              "core.quotepath=false",
              "-c",
              "gc.auto=0",
              "-c",
              "commit.gpgsign=false",
              "-c",
              "core.autocrlf=false",
              "-c",
              "core.safecrlf=false"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  // Nothing inherited may point git at another repository or index.
  run.env = {{"GIT_TERMINAL_PROMPT", "0"},
             {"GIT_DIR", std::nullopt},
             {"GIT_WORK_TREE", std::nullopt},
             {"GIT_INDEX_FILE", std::nullopt}};
  auto r = facts_of(state).launcher->run(run);
  if (!r) {
    switch (r.error().kind) {
      case RunFailure::not_started:
        return fail("git: " + r.error().message);
      case RunFailure::timed_out:
        return fail("timeout");
      case RunFailure::wait_failed:
      case RunFailure::too_much_output:
        return fail(r.error().message);
    }
  }
  if (r->exit_code != 0) return fail(std::string(trim(to_valid_utf8(r->stderr))));
  return std::move(r->stdout);
}

std::optional<std::string> checkpoint_head(AppState& state, const PointRepo& repo) {
  auto out = checkpoint_git(state, repo, {"rev-parse", "-q", "--verify", "HEAD"});
  if (!out) return std::nullopt;
  std::string head(trim(*out));
  if (head.empty()) return std::nullopt;
  return head;
}

Result<void> stage_folder(AppState& state, const CheckpointLock&, const PointRepo& repo) {
  // A git killed at its limit, or with the desk, leaves this behind, and every later stage would fail on it;
  // no other git works on the repository while its turn is held.
  std::error_code ec;
  fs::remove(repo.git_dir / "index.lock", ec);
  TRY(write_exclusions(repo));
  TRY(checkpoint_git(state, repo, stage_all, GitLimit::staging));
  return {};
}

Result<std::string> commit_checkpoint(AppState& state, const CheckpointLock& held, const PointRepo& repo,
                                      const Json& meta) {
  std::error_code ec;
  if (!fs::is_directory(repo.work, ec)) return fail("no such folder");
  TRY(ensure_repository(state, repo));
  TRY(stage_folder(state, held, repo));
  if (auto head = checkpoint_head(state, repo)) {
    if (checkpoint_git(state, repo, {"diff", "--cached", "--quiet", "HEAD"})) return *head;
  }
  TRY(checkpoint_git(state, repo,
                     {"commit", "-q", "--allow-empty", "--no-verify", "-m",
                      meta.dump(-1, ' ', false, Json::error_handler_t::replace)}));
  auto made = checkpoint_head(state, repo);
  if (!made) return fail("no point was made");
  return *made;
}

Result<std::string> take_checkpoint(AppState& state, const PointRepo& repo, const Json& meta) {
  CheckpointLock held(state, repo);
  return commit_checkpoint(state, held, repo, meta);
}

Result<void> checkpoint_exists(AppState& state, const PointRepo& repo, std::string_view id) {
  if (!is_point_id(id)) return fail("bad point id");
  if (!checkpoint_git(state, repo, {"cat-file", "-e", std::string(id) + "^{commit}"})) return fail("unknown point");
  return {};
}

std::optional<CheckpointRow> checkpoint_row(std::string_view line) {
  size_t first = line.find('\x1f');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find('\x1f', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto seconds = count_field(line.substr(first + 1, second - first - 1));
  if (!seconds || *seconds > UINT64_MAX / 1000) return std::nullopt;
  std::string subject(line.substr(second + 1));
  Json meta = Json::parse(subject, nullptr, false);
  if (meta.is_discarded()) meta = Json{{"label", to_valid_utf8(subject)}};
  return CheckpointRow{std::string(line.substr(0, first)), *seconds * 1000, std::move(meta)};
}

std::vector<CheckpointRow> list_checkpoints(AppState& state, const PointRepo& repo, uint32_t count) {
  auto out = checkpoint_git(state, repo, {"log", "-n" + std::to_string(count), "--format=%H%x1f%ct%x1f%s"});
  std::vector<CheckpointRow> rows;
  if (!out) return rows;
  for (std::string_view line : output_lines(*out))
    if (auto row = checkpoint_row(line)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::vector<NumstatEntry> numstat_entries(std::string_view numstat) {
  std::vector<NumstatEntry> out;
  for (std::string_view line : output_lines(numstat)) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    NumstatEntry entry{to_valid_utf8(line.substr(t2 + 1)), std::nullopt};
    auto added = count_field(line.substr(0, t1));
    auto removed = count_field(line.substr(t1 + 1, t2 - t1 - 1));
    if (added && removed) entry.counts = std::pair{*added, *removed};
    out.push_back(std::move(entry));
  }
  return out;
}

runner::ChangedFiles changed_files_of(const std::vector<NumstatEntry>& entries) {
  runner::ChangedFiles out;
  uint64_t added = 0, removed = 0;
  for (const auto& e : entries) {
    if (e.counts) {
      added += e.counts->first;
      removed += e.counts->second;
    }
    if (out.count < 30)
      out.files.push_back(e.counts ? Json::array({e.path, e.counts->first, e.counts->second})
                                   : Json::array({e.path, nullptr, nullptr}));
    ++out.count;
  }
  out.files_sum = Json::array({out.count, added, removed});
  return out;
}

std::optional<runner::RestorePoint> checkpoint_before_turn(AppState& state, const config::Team& team,
                                                           const config::Agent& member, const fs::path& folder) {
  std::error_code ec;
  if (!team.checkpoints || trim(team.cwd).empty() || !fs::is_directory(folder, ec)) return std::nullopt;
  auto git_dir = checkpoint_git_dir(facts_of(state).data_dir, team.id, folder.string());
  if (!git_dir) return std::nullopt;
  Json meta = Json::object();
  meta["label"] = "turn";
  meta["agent"] = member.id;
  meta["name"] = member.name;
  auto id = take_checkpoint(state, PointRepo{*git_dir, folder}, meta);
  if (!id) return std::nullopt;
  return runner::RestorePoint{*git_dir, *id};
}

std::optional<runner::ChangedFiles> turn_changes(AppState& state, const runner::RestorePoint& point,
                                                 const fs::path& folder) {
  const PointRepo repo{point.git_dir, folder};
  CheckpointLock held(state, repo);
  if (!checkpoint_exists(state, repo, point.commit)) return std::nullopt;
  if (!stage_folder(state, held, repo)) return std::nullopt;
  auto diff = checkpoint_git(state, repo, {"diff", "--cached", "--numstat", "--no-renames", point.commit});
  if (!diff) return std::nullopt;
  return changed_files_of(numstat_entries(*diff));
}

}  // namespace molvane::git
