/*
 * Settles which folder a turn works in and, for an isolated member, keeps a git worktree there in
 * step with the project's base branch. prepare_workspace picks and creates the folder, then
 * update_separate_workspace adds the worktree or finishes a half-made one, and merges the base
 * branch into it when git reports no changes. Worktree trouble comes back as a note for the turn
 * message, while a folder that can't be created ends in an error. Nothing is remembered here
 * between calls: the state of branches and worktrees is asked of git and the disk each time.
 */
#include "runner/workspace.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "app/project.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/asks.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

namespace {

// Subcommands that read the repository and its work without changing what is checked out.
constexpr std::array<std::string_view, 22> git_reads = {
    "status",   "diff",         "diff-index", "diff-files", "diff-tree",    "show",       "log",        "ls-files",
    "ls-tree",  "rev-parse",    "rev-list",   "cat-file",   "blame",        "grep",       "merge-base", "describe",
    "shortlog", "for-each-ref", "show-ref",   "check-attr", "check-ignore", "whatchanged"};

// A desk git run: the project's hooks never run, PATH and the tool settings as for every program.
RunOptions git_run(app::AppState& state, const fs::path& folder, std::vector<std::string> args, uint64_t deadline_s) {
  // With the null device as standard input, a git that asks for something reads end of file
  // instead of waiting for the deadline.
  RunOptions run{.program = "git", .cwd = folder, .stdin_from = StdinFrom::null_device, .deadline_s = deadline_s};
  // Git takes "-c" settings only before the subcommand, so this pair goes first and the caller's
  // arguments, which may start with "-c" pairs of their own, follow it.
  run.args = {"-c", "core.hooksPath=/dev/null"};
  for (auto& a : args) run.args.push_back(std::move(a));
  // An empty tool path adds no PATH entry at all; pushing it would hand git an empty PATH.
  std::string path = cli_path(state);
  if (!path.empty()) run.env.push_back({"PATH", path});
  add_tool_settings(run);
  return run;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> git_filters_off(app::AppState& state, const fs::path& folder) {
  // "-z" ends each key with a NUL, so a line break inside a driver's name can't split it, and
  // "--name-only" leaves out the values, which aren't needed.
  auto result = facts_of(state).launcher->run(
      git_run(state, folder, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, 15));
  std::vector<std::pair<std::string, std::string>> settings;
  // git config exits with a code other than 0 when no key matches, so a project without filters
  // leaves here with an empty list.
  if (!result || result->exit_code != 0) return settings;
  std::vector<std::string> drivers;
  for (const auto& key : split(result->stdout, '\0')) {
    // "filter.<driver>.<name>": the driver is everything between the first and the last dot.
    const size_t last = key.rfind('.');
    // "filter." fills positions 0 to 6, so a driver starts at 7. In "filter.lfs.clean" the last
    // dot is at 10 and the driver is the 3 characters "lfs"; "filter.clean" has its last dot at 6
    // and is skipped, as is the empty piece after a final NUL.
    if (!key.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
    std::string driver = key.substr(7, last - 7);
    // A driver turns up once for each key it has (clean, smudge, required), but its settings are
    // wanted once.
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
  for (const auto& d : drivers) {
    for (const char* command : {"clean", "smudge", "process"}) settings.emplace_back("filter." + d + "." + command, "");
    // Blank commands alone aren't enough: git treats a required filter that has no command to run
    // as an error, and the read would fail.
    settings.emplace_back("filter." + d + ".required", "false");
  }
  return settings;
}

namespace {

// Where the subcommand stands, after any leading "-c"/"-C" pairs and "--" options.
size_t subcommand_at(const std::vector<std::string>& args) {
  // For {"-c", "user.name=X", "merge", "main"} the index goes from 0 to 2, where "merge" stands. A
  // lone "-c" at the end is not skipped, and arguments made only of options give args.size(), so
  // callers must check the index before using it.
  size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "-c" || args[i] == "-C")) i += 2;
  while (i < args.size() && args[i].starts_with("--") && args[i] != "--") ++i;  // --literal-pathspecs, --no-pager
  return i;
}

}  // namespace

// Whatever is not in git_reads counts as a write, including "worktree", "config" and a list
// without a subcommand. A new subcommand therefore keeps the project's filters until it is added
// to that table.
bool is_git_read(const std::vector<std::string>& args) {
  const size_t i = subcommand_at(args);
  if (i >= args.size()) return false;
  return std::find(git_reads.begin(), git_reads.end(), args[i]) != git_reads.end();
}

std::vector<std::string> without_project_programs(std::vector<std::string> args) {
  // The two options go right after the subcommand, ahead of revisions and of any "--" that starts
  // the paths: {"log", "-1"} becomes {"log", "--no-ext-diff", "--no-textconv", "-1"}.
  const size_t i = subcommand_at(args);
  if (i >= args.size()) return args;
  // This refers into args, and the insert below may move the elements, so sub must not be read
  // after it.
  const std::string& sub = args[i];
  // A patch of these runs the project's external diff (diff.external, diff.<driver>.command) and
  // textconv programs unless told not to.
  if (sub == "diff" || sub == "show" || sub == "log" || sub == "whatchanged")
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, {"--no-ext-diff", "--no-textconv"});
  return args;
}

// A read starts two processes: git_filters_off first asks for the configured drivers, with its own
// limit of 15 seconds, and then the command itself runs under deadline_s.
CliOutput run_git(app::AppState& state, const fs::path& folder, const std::vector<std::string>& args,
                  uint64_t deadline_s) {
  // Project hooks are the project's code; the desk's own git runs never execute them.
  const bool read = is_git_read(args);
  RunOptions run = git_run(state, folder, read ? without_project_programs(args) : args, deadline_s);
  // Nor its filters, on a read: they would run the project's programs inside the desk.
  if (read)
    for (auto& var : git_config_env(git_filters_off(state, folder))) run.env.push_back(std::move(var));
  auto result = facts_of(state).launcher->run(run);
  if (!result) return {.ok = false, .output = result.error().message};
  // Git spreads its explanation over both streams (a merge names its conflicts on standard
  // output), so a failure keeps both, standard error first.
  if (result->exit_code != 0) {
    std::string text = result->stderr;
    if (!result->stdout.empty()) text += (text.empty() ? "" : "\n") + result->stdout;
    return {.ok = false, .output = std::string(trim(to_valid_utf8(text)))};
  }
  // Standard output only: warnings on standard error must not read as a branch name or as changes.
  return {.ok = true, .output = std::string(trim(to_valid_utf8(result->stdout)))};
}

std::string member_slug(const config::Agent& member) {
  // An empty name must not give the bare branch "molvane/" or the project's whole worktrees folder.
  std::string s = slug(member.name);
  if (s.empty()) s = slug(member.id);
  return s.empty() ? std::string("member") : s;
}

std::string member_branch(const config::Agent& member) { return "molvane/" + member_slug(member); }

std::optional<std::string> rename_refusal(const config::Agent& member, std::string_view name) {
  // The new name is tried on a copy, so both branches come from member_branch with its fallbacks,
  // and only a change of the resulting branch is refused.
  config::Agent renamed = member;
  renamed.name = std::string(name);
  if (!member.isolated || member_branch(renamed) == member_branch(member)) return std::nullopt;
  std::string format = not_thai() ? "{} works in a separate workspace on branch {}. Merge its work and switch the "
                                    "separate workspace off before renaming it."
                                  : "{} ทำงานในพื้นที่งานแยกบน branch {} รวมงานและปิดพื้นที่งานแยกก่อนจึงจะเปลี่ยนชื่อได้";
  return fill_positional(format, {member.name, member_branch(member)});
}

std::string base_branch(app::AppState& state, const fs::path& project_folder) {
  auto head = run_git(state, project_folder, {"rev-parse", "--abbrev-ref", "HEAD"}, 10);
  // In a repository without a commit HEAD can't be resolved, so it takes this fallback too.
  if (!head.ok || head.output.empty()) return "main";
  return head.output;
}

// The last component is the same slug that member_branch uses, which keeps folder and branch
// matched. A team id that id_file_path refuses passes its error on.
Result<fs::path> default_worktree_path(const fs::path& data_dir, std::string_view team, const config::Agent& member) {
  auto team_dir = config::id_file_path(data_dir / "worktrees", team);
  if (!team_dir) return fail(team_dir.error());
  return *team_dir / member_slug(member);
}

Result<void> add_member_worktree(app::AppState& state, const config::Team& team, const config::Agent& member,
                                 const fs::path& project_folder, const fs::path& workspace,
                                 const WorktreePreparer& prepare) {
  std::error_code ec;
  // Only the parents are made here; git worktree add creates the last folder itself.
  if (workspace.has_parent_path()) fs::create_directories(workspace.parent_path(), ec);
  if (ec) return fail(ec.message());
  // A worktree whose folder was deleted stays registered, and git would refuse to check out its
  // branch again. The result is ignored because a remaining problem shows in the add below.
  run_git(state, project_folder, {"worktree", "prune"}, 15);
  const std::string branch = member_branch(member);
  const std::string folder = path_text(workspace);
  // The full ref name keeps a tag of the same name from passing for the branch.
  bool exists = run_git(state, project_folder, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, 10).ok;
  // An existing branch is checked out with the commits it already has; "-b" would fail on it.
  auto added = exists ? run_git(state, project_folder, {"worktree", "add", folder, branch}, 120)
                      : run_git(state, project_folder, {"worktree", "add", "-b", branch, folder}, 120);
  if (!added.ok) return fail(added.output);
  // The preparer may be empty, and its text is only logged: once the worktree is added, this call
  // succeeds.
  if (prepare) {
    if (auto text = prepare(state, team, project_folder, workspace))
      append_event(state, team.id, member.id, "info", *text, Json::object());
  }
  return ok();
}

void finish_cut_off_worktree(app::AppState& state, const fs::path& workspace) {
  // In a linked worktree ".git" is a file and the index lies in the project's repository, so git
  // is asked for the place. A relative answer counts from the workspace.
  auto index = run_git(state, workspace, {"rev-parse", "--git-path", "index"}, 10);
  if (!index.ok || index.output.empty()) return;
  fs::path path(index.output);
  if (path.is_relative()) path = workspace / path;
  std::error_code ec;
  // An index means the checkout got that far, and going on would drop whatever the member has
  // staged.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  // The reset fills the index from HEAD without touching files. It must come first, since
  // checkout-index writes only what the index lists.
  run_git(state, workspace, {"reset", "-q"}, 60);
  // Without --force no file already there is written over.
  run_git(state, workspace, {"checkout-index", "--all", "--quiet"}, 300);
}

std::optional<std::string> update_separate_workspace(app::AppState& state, const config::Team& team,
                                                     const config::Agent& turn_member, const fs::path& project_folder,
                                                     const Asks& asks) {
  if (trim(turn_member.cwd).empty()) return std::nullopt;
  fs::path workspace(turn_member.cwd);
  std::error_code ec;
  // The entry ".git" tells a worktree from a plain folder, such as the empty one prepare_workspace
  // may just have made.
  if (fs::exists(fs::symlink_status(workspace / ".git", ec)))
    finish_cut_off_worktree(state, workspace);
  else if (!add_member_worktree(state, team, turn_member, project_folder, workspace,
                                [&asks](app::AppState& st, const config::Team& t, const fs::path& from,
                                        const fs::path& to) { return asks.prepare_worktree(st, t, from, to); }))
    return tr("สร้างพื้นที่งานแยกไม่สำเร็จ แจ้ง boss", "Your separate workspace could not be created. Tell the boss.");
  auto status = run_git(state, workspace, {"status", "--porcelain"}, 15);
  // Uncommitted work, an unresolved merge or a failed status all leave the workspace as it is,
  // without a note. Starting from a clean tree is also what lets the abort below restore it fully.
  if (!status.ok || !status.output.empty()) return std::nullopt;
  // The base is read in the project's folder, since HEAD in the workspace is the member's own
  // branch. Worktrees share their branches, so the name resolves there too.
  const std::string base = base_branch(state, project_folder);
  auto merged = run_git(
      state, workspace,
      {"-c", "user.name=Molvane", "-c", "user.email=" + std::string(merge_committer_email), "merge", "--no-edit", base},
      60);
  if (merged.ok) return std::nullopt;
  // Takes the conflict markers and the half-done merge out again, so the member starts from its
  // own last commit.
  run_git(state, workspace, {"merge", "--abort"}, 30);
  std::string format =
      not_thai()
          ? "The latest work in {} conflicts with the work on your branch, so it has not been merged in for you. "
            "Before you do anything else, run `git merge {}` in your working folder, resolve the conflicts "
            "completely, then commit."
          : "งานล่าสุดใน {} ชนกับงานบน branch ของคุณ จึงยังไม่ได้รวมให้ ก่อนทำอย่างอื่นให้รัน `git merge {}` "
            "ในโฟลเดอร์งานของคุณ แก้ conflict ให้เรียบร้อย แล้ว commit";
  return fill_positional(format, {base, base});
}

Result<Workspace> prepare_workspace(app::AppState& state, const config::Team& team, const config::Agent& turn_member,
                                    const Asks& asks) {
  std::string folder = !trim(turn_member.cwd).empty() ? turn_member.cwd : team.cwd;
  if (trim(folder).empty()) folder = home_dir();
  std::error_code ec;
  if (!fs::is_directory(fs::path(folder), ec)) {
    // The look at a missing path may leave an error code, which says nothing about the creation
    // that follows.
    ec.clear();
    fs::create_directories(fs::path(folder), ec);
    // A call without an error is not taken as proof: if the path still isn't a folder, the turn
    // ends with that reason.
    if (!ec && !fs::is_directory(fs::path(folder), ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      std::string format = not_thai() ? "Could not create the working folder {}: {}" : "สร้างโฟลเดอร์งาน {} ไม่ได้: {}";
      return fail(fill_positional(format, {folder, ec.message()}));
    }
    append_event(state, team.id, turn_member.id, "info", tr("สร้างโฟลเดอร์ใหม่", "Created the new folder") + " " + folder,
                 Json::object());
  }
  Workspace out{.cwd = folder, .note = std::nullopt};
  // The folder made above may be the worktree's own path; git accepts an existing folder there as
  // long as it is empty. When the worktree fails, the turn still goes on with the note.
  if (turn_member.isolated) {
    if (auto project = app::project_folder(state, team.id))
      out.note = update_separate_workspace(state, team, turn_member, fs::path(*project), asks);
  }
  return out;
}

}  // namespace molvane::runner
