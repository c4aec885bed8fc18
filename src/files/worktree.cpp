/*
 * Gives a team member a git worktree on a branch of its own, takes it away again, and reports on
 * that branch. set_separate_workspace drives both directions: on adds the worktree, handing
 * prepare_worktree to the runner to fill it; off commits what is pending, moves untracked files
 * aside, removes the worktree and sends those files to the Trash. Only once the git work has
 * succeeded does it write `isolated` and `cwd` into the config, the state that the status rows and
 * later commits go by. That config sits behind a lock, so functions copy the team or member out
 * and let go before running git, which can be slow.
 */
#include "files/worktree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "board/review.hpp"
#include "board/rules.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/git_view.hpp"
#include "files/project.hpp"
#include "files/workspace.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {

namespace fs = std::filesystem;
using board::fill_text;
using runner::run_git;

namespace {

// 1200 seconds, for the owner's setup command alone.
constexpr uint64_t setup_deadline_s = 20 * 60;

// Copies rather than pointers, so they outlive the config lock. They are a snapshot: whoever wants
// to change the member has to look it up again under a new lock, as set_separate_workspace does at
// its end.
struct Found {
  config::Team team;
  config::Agent member;
};

Result<Found> find_member_copy(app::AppState& state, std::string_view team, std::string_view member) {
  auto cfg = facts_of(state).config.lock();
  const config::Team* t = config::find_team(cfg->teams, team);
  if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const config::Agent* a = config::find_member(t->agents, member);
  if (!a) return fail(tr("ไม่พบสมาชิก", "Member not found"));
  // Both copies are made while `cfg` still holds the lock; it is released as the function returns.
  return Found{*t, *a};
}

// Splits the output of a git command run with -z, where names come unquoted and may even hold a
// line break. Each name ends in a NUL, so "a\0sub/\0" splits into a last empty piece, which is
// dropped: {"a", "sub/"}. The trailing slash stays, as callers tell folders by it.
std::vector<std::string> z_entries(std::string_view output) {
  std::vector<std::string> out;
  for (auto& entry : split(output, '\0'))
    if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

// Repositories made or cloned inside the worktree that git does not track: git lists each as a folder
// ("sub/") instead of going into it. `Ignored::too` also finds those inside ignored folders.
enum class Ignored { skip, too };
std::vector<std::string> untracked_repositories(app::AppState& state, const fs::path& folder,
                                                Ignored ignored = Ignored::skip) {
  std::vector<std::string> args{"ls-files", "--others", "-z"};
  // Without this flag git counts ignored files among the untracked ones too.
  if (ignored == Ignored::skip) args.push_back("--exclude-standard");
  auto listed = run_git(state, folder, args, 60);
  std::vector<std::string> out;
  if (!listed.ok) return out;
  // As --directory is not given, ordinary untracked folders are listed file by file, and a
  // trailing slash marks a nested repository. "sub/" is returned as "sub".
  for (auto& entry : z_entries(listed.output))
    if (entry.ends_with('/')) out.push_back(entry.substr(0, entry.size() - 1));
  return out;
}

// The global excludes file git reads when no core.excludesFile names one.
fs::path default_global_excludes() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of ~/.config. With no home folder either,
  // the result is an empty path, which exclude_from_commits takes as no global file.
  if (config && *config == '/') return fs::path(config) / "git" / "ignore";
  std::string home = home_dir();
  return home.empty() ? fs::path() : fs::path(home) / ".config" / "git" / "ignore";
}

// A path as an exclude line matching that one path from the top.
std::string exclude_line(std::string_view path) {
  std::string line = "/";
  for (char c : path) {
    // These characters mean something in an ignore pattern, at least in some positions; escaped,
    // each stands for itself.
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ' ' || c == '!' || c == '#') line.push_back('\\');
    line.push_back(c);
  }
  return line;
}

// Keeps `paths` out of every commit made in the worktree, the member's own included. Git reads no
// info/exclude of a worktree's own, so the worktree gets a core.excludesFile of its own
// (extensions.worktreeConfig); as that replaces the owner's global excludes there, it starts with them.
Result<void> exclude_from_commits(app::AppState& state, const fs::path& worktree,
                                  const std::vector<std::string>& paths) {
  // For a linked worktree this is its private folder inside the main repository's git directory.
  // The exclude file put there never shows up as a file of the worktree, and goes when the
  // worktree is removed.
  auto git_dir = run_git(state, worktree, {"rev-parse", "--absolute-git-dir"}, 10);
  if (!git_dir.ok || git_dir.output.empty()) return fail(git_dir.output);
  // With the extension on, every worktree would read a shared core.worktree as its own.
  if (run_git(state, worktree, {"config", "--get", "core.worktree"}, 10).ok)
    return fail("the repository sets core.worktree");
  std::string text;
  // --path lets git expand a leading "~/" in the configured value.
  auto named = run_git(state, worktree, {"config", "--path", "--get", "core.excludesFile"}, 10);
  fs::path global = named.ok && !named.output.empty() ? fs::path(named.output) : default_global_excludes();
  // A global file that is missing or unreadable counts as empty. The added line break keeps the
  // owner's last pattern from running into the first path below.
  if (!global.empty())
    if (auto kept = read_file(global); kept && !kept->empty()) text = *kept + (kept->ends_with('\n') ? "" : "\n");
  for (const auto& p : paths) text += exclude_line(p) + "\n";
  const fs::path file = fs::path(git_dir.output) / "molvane-exclude";
  // Written before the config names it, so a failure here leaves the git settings untouched.
  TRY(write_file_atomic(file, text));
  // The order matters: with more than one worktree, git accepts `config --worktree` only once the
  // extension is on. The second setting then applies to this worktree alone.
  for (const auto& args : {std::vector<std::string>{"config", "extensions.worktreeConfig", "true"},
                           std::vector<std::string>{"config", "--worktree", "core.excludesFile", path_text(file)}})
    if (auto set = run_git(state, worktree, args, 10); !set.ok) return fail(set.output);
  return ok();
}

// The untracked repositories inside the worktree with commits on no remote (none at all counts).
std::vector<std::string> unpushed_repositories(app::AppState& state, const fs::path& worktree,
                                               const std::vector<std::string>& leftovers) {
  // A repository in an ignored folder goes to the Trash all the same.
  std::vector<std::string> repos = untracked_repositories(state, worktree, Ignored::too);
  std::error_code ec;
  // Adds nested repositories the first listing did not give: `leftovers` names whole folders with
  // a trailing slash, and one with a .git entry at its top is a repository. The status of the
  // entry itself is read, so a .git that is a file or a link counts as well.
  for (const auto& entry : leftovers) {
    if (!entry.ends_with('/')) continue;
    std::string top = entry.substr(0, entry.size() - 1);
    if (std::find(repos.begin(), repos.end(), top) == repos.end() &&
        fs::exists(fs::symlink_status(worktree / top / ".git", ec)))
      repos.push_back(top);
  }
  std::vector<std::string> out;
  for (const auto& repo : repos) {
    // Counts commits reachable from a local ref but from no remote-tracking branch. With no
    // remote, that is every commit reachable from a ref; a repository without commits gives 0 and
    // is not reported.
    auto count = run_git(state, worktree / repo, {"rev-list", "--count", "--all", "--not", "--remotes"}, 30);
    // A repository whose count fails is reported too: in doubt the user is asked rather than the
    // folder moved.
    if (!count.ok || read_count(count.output) > 0) out.push_back(repo);
  }
  return out;
}

// Removes the empty folders of `top`, deepest first; a folder that still holds anything stays.
void remove_empty_folders(const fs::path& top) {
  std::error_code ec;
  std::vector<fs::path> folders;
  // Collected first and removed afterwards, so the walk does not run over folders that are
  // vanishing. Links to folders are left out.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  // A folder's path is longer than that of its parent, so sorting by length, longest first, puts
  // "a/b" before "a". A parent left empty by its children can then go as well.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  // Removing a folder that is not empty fails, and the error is ignored on purpose: that is how
  // folders with content stay.
  for (const auto& f : folders) fs::remove(f, ec);
  fs::remove(top, ec);
}

// Moves `entries` (worktree-relative, as git lists them) into one new folder beside the worktree,
// keeping their paths; on a failure what was moved goes back. The folder.
Result<fs::path> set_aside(const fs::path& worktree, const std::vector<std::string>& entries, std::string_view slug) {
  std::error_code ec;
  fs::path aside;
  // create_directory returns false without an error when the folder already exists, and only then
  // is the next name tried: "<slug>-untracked", then "<slug>-untracked-2", up to 1000. A real
  // error ends the search at once.
  for (int n = 1;; ++n) {
    if (n > 1000) return fail(errno_text(EEXIST));
    aside = worktree.parent_path() / (std::string(slug) + "-untracked" + (n == 1 ? "" : "-" + std::to_string(n)));
    if (fs::create_directory(aside, ec)) break;
    if (ec) return fail(ec.message());
  }
  std::vector<std::string> moved;
  for (const auto& raw : entries) {
    // Without the cut, parent_path() of "aside/sub/" would be "aside/sub" itself; the target would
    // be created as a folder before the rename instead of just its parent.
    std::string entry = raw.ends_with('/') ? raw.substr(0, raw.size() - 1) : raw;
    const fs::path from = worktree / entry, to = aside / entry;
    fs::create_directories(to.parent_path(), ec);
    // One rename moves a whole folder, nested repositories included, without copying. It works
    // within one file system only, which is why the new folder sits beside the worktree.
    if (!ec && ::rename(from.c_str(), to.c_str()) == 0) {
      moved.push_back(entry);
      continue;
    }
    // errno means something only if rename was reached, so an error from creating the parent
    // folder comes first.
    std::string why = ec ? ec.message() : errno_text(errno);
    // Undone in reverse order. Something that cannot be moved back stays in `aside`, since the
    // clean-up removes only empty folders.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      (void)::rename((aside / *it).c_str(), (worktree / *it).c_str());
    remove_empty_folders(aside);
    return fail(entry + ": " + why);
  }
  return aside;
}

// Reverses set_aside when git would not remove the worktree. Errors are passed over: an entry that
// cannot return keeps its place in `aside`, which then stays too because it is not empty.
void put_back(const fs::path& aside, const fs::path& worktree, const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string entry = raw.ends_with('/') ? raw.substr(0, raw.size() - 1) : raw;
    (void)::rename((aside / entry).c_str(), (worktree / entry).c_str());
  }
  remove_empty_folders(aside);
}

// Removes the member's worktree once its work is committed; what git does not track there (ignored
// files and repositories of the member's own included) is kept in the Trash as one folder. The
// text naming where it went, or none when nothing was left.
Result<std::optional<std::string>> close_worktree(app::AppState& state, const Found& found, const fs::path& worktree,
                                                  const fs::path& project_dir, Unpushed unpushed) {
  const std::string folder = path_text(worktree);
  const std::string& name = found.member.name;
  // Shared answer for every failure up to the listing of leftovers. Nothing has been moved by
  // then, so the worktree is still whole at the path the text names.
  auto unsaved = [&] {
    return fail(fill_text("บันทึกงานที่ค้างของ {} ไม่ได้ จึงยังเก็บพื้นที่งานแยกไว้ที่ {}",
                          "{}'s unfinished work could not be saved, so the separate workspace is kept at {}",
                          {name, folder}));
  };
  auto status = run_git(state, worktree, {"status", "--porcelain"}, 15);
  if (!status.ok || !status.output.empty()) {
    // commit_member_work goes by the member's `cwd`, so it gets a copy pointing at this worktree,
    // whatever the config holds.
    config::Agent in_workspace = found.member;
    in_workspace.cwd = folder;
    if (!commit_member_work(state, found.team.id, in_workspace,
                            "Save unfinished work before closing the separate workspace"))
      return unsaved();
    // Never force away work that could not be saved.
    auto left = run_git(state, worktree, {"status", "--porcelain", "--untracked-files=no"}, 15);
    // Only tracked files are checked here. Nested repositories are left out of the commit on
    // purpose and still show as untracked; they are set aside further down.
    if (!left.ok || !left.output.empty()) return unsaved();
  }
  // No --exclude-standard, so ignored files are listed as well. --directory folds a wholly
  // untracked folder into one entry such as "build/", which moves in a single rename.
  auto listed = run_git(state, worktree, {"ls-files", "--others", "--directory", "-z"}, 60);
  if (!listed.ok) return unsaved();
  const std::vector<std::string> leftovers = z_entries(listed.output);
  // Asked before anything is moved, so a refusal changes nothing beyond the commit above, and the
  // caller can come back with another `unpushed` value.
  if (unpushed == Unpushed::refuse)
    if (auto repos = unpushed_repositories(state, worktree, leftovers); !repos.empty())
      return fail(fill_text(
          "พื้นที่งานของ {} มี repository ที่มี commit ซึ่งไม่อยู่บน remote ใด: {} ถ้าปิดพื้นที่งานแยก จะย้ายไปถังขยะ "
          "push ก่อน หรือยืนยันเพื่อปิดต่อ",
          "{}'s workspace holds a repository with commits that are on no remote: {}. Switching the workspace off "
          "moves it to the Trash; push it first, or confirm to switch off anyway.",
          {name, join(repos, ", ")}));
  std::optional<fs::path> aside;
  // Has to come before the removal, which deletes the folder with everything left in it.
  if (!leftovers.empty()) {
    auto moved = set_aside(worktree, leftovers, runner::member_slug(found.member));
    if (!moved)
      return fail(fill_text("เก็บไฟล์ที่ git ไม่ได้ติดตามในพื้นที่งานของ {} ไม่ได้ จึงยังเก็บพื้นที่งานไว้ที่ {}: {}",
                            "What git does not track in {}'s workspace could not be kept, so the workspace stays at "
                            "{}: {}",
                            {name, folder, moved.error()}));
    aside = *moved;
  }
  // Run from the project folder, as the worktree itself is about to go. --force keeps git from
  // refusing over untracked files that are still there.
  auto removed = run_git(state, project_dir, {"worktree", "remove", "--force", folder}, 60);
  if (!removed.ok) {
    // The worktree is still in use after this failure, so the member gets its untracked files
    // back.
    if (aside) put_back(*aside, worktree, leftovers);
    return fail(removed.output);
  }
  if (!aside) return std::optional<std::string>();
  // The worktree is gone by now, so trouble with the Trash is no failure: the files stay in
  // `aside` and the text below gives that path instead.
  if (auto trashed = trash_named(*aside, home_trash()))
    return std::optional<std::string>(fill_text("เก็บสิ่งที่ git ไม่ได้ติดตามไว้ในถังขยะเป็น “{}”",
                                                "What git did not track there is kept in the Trash as “{}”",
                                                {*trashed}));
  return std::optional<std::string>(
      fill_text("เก็บสิ่งที่ git ไม่ได้ติดตามไว้ที่ {}", "What git did not track there is kept at {}", {path_text(*aside)}));
}

}  // namespace

// The address for the member's commits. ".invalid" is a top-level domain reserved never to exist,
// so no mail can reach anyone through it.
std::string member_email(const config::Agent& member) {
  return runner::member_slug(member) + "@members.molvane.invalid";
}

// Judges the text alone, without looking at the disk. ".\conf\.env" is read as "conf/.env" and
// accepted; "/etc/x", "~/x", "C:x", "a/../b" and a blank text are refused.
bool is_safe_relative_path(std::string_view text) {
  std::string p = replace_all(std::string(trim(text)), "\\", "/");
  while (starts_with(p, "./")) p.erase(0, 2);
  // A colon is refused anywhere in the text, not just after a drive letter. "./" on its own has
  // become empty by now and is refused here as well.
  if (p.empty() || p.front() == '/' || p.front() == '~' || p.find(':') != std::string::npos) return false;
  fs::path path(p);
  if (path.is_absolute() || path.has_root_path()) return false;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s == ".." || s == ".") return false;
  }
  return true;
}

// Fills a worktree with the untracked files the project needs, then runs the owner's setup
// command. Problems do not stop the worktree from being used: they become part of the returned
// text, which is none when there is nothing to tell.
std::optional<std::string> prepare_worktree(app::AppState& state, const config::Team& team,
                                            const fs::path& project_folder, const fs::path& worktree) {
  std::vector<std::string> entries;
  // One path per line; blank lines and lines starting with "#" are skipped, and "conf/" is read as
  // "conf".
  for (const auto& raw : split(team.worktree_copy, '\n')) {
    std::string line(trim(raw));
    while (!line.empty() && line.back() == '/') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    entries.push_back(line);
  }
  // Also reached when the setting holds nothing but comments.
  if (entries.empty()) entries = {".env", ".env.local"};
  std::vector<std::string> wanted, copied;
  for (const auto& entry : entries) {
    if (!is_safe_relative_path(entry)) continue;
    std::error_code ec;
    fs::path source = project_folder / entry, target = worktree / entry;
    // Takes regular files only, so a listed folder is skipped. An existing target is left as it
    // is; a link that leads nowhere counts as existing, because the link itself is looked at.
    if (!fs::is_regular_file(source, ec) || fs::exists(fs::symlink_status(target, ec))) continue;
    // The command succeeds for a tracked path. Such a file reaches the member through the branch,
    // and a copy from the project folder could bring in changes that are not committed.
    if (run_git(state, project_folder, {"ls-files", "--error-unmatch", "--", entry}, 10).ok) continue;
    wanted.push_back(entry);
  }
  std::vector<std::string> parts;
  // The owner keeps these out of git; the member's branch must not take them in.
  if (auto kept_out = wanted.empty() ? Result<void>() : exclude_from_commits(state, worktree, wanted); !kept_out) {
    parts.push_back(fill_text("ไม่ได้คัดลอก {} เพราะกันไม่ให้เข้า commit ของสมาชิกไม่ได้ ({})",
                              "Did not copy {}: it could not be kept out of the member's commits ({})",
                              {join(wanted, ", "), kept_out.error()}));
    // If the paths cannot be excluded, none is copied: the next `add -A` would put them on the
    // member's branch.
    wanted.clear();
  }
  for (const auto& entry : wanted) {
    std::error_code ec;
    fs::path target = worktree / entry;
    fs::create_directories(target.parent_path(), ec);
    ec.clear();
    // Only files that really arrived are named in the text.
    if (fs::copy_file(project_folder / entry, target, ec) && !ec) copied.push_back(entry);
  }
  if (!copied.empty())
    parts.push_back(replace_all(tr("คัดลอก {files} ไปยังพื้นที่งานแยกแล้ว", "Copied {files} into the separate workspace"),
                                "{files}", join(copied, ", ")));
  std::string setup = trim_unicode(team.worktree_setup);
  if (!setup.empty()) {
    // Runs after the copying, so the command can already read files like .env. With the null
    // device as input, a command that asks a question gets end of file instead of waiting for an
    // answer.
    RunOptions run{.program = "/bin/sh",
                   .args = {"-c", setup},
                   .cwd = worktree,
                   .stdin_from = StdinFrom::null_device,
                   .deadline_s = setup_deadline_s};
    if (std::string path = runner::cli_path(state); !path.empty()) run.env.push_back({"PATH", path});
    // Tells the command where the owner's folder is, as its working directory is the worktree.
    run.env.push_back({"MOLVANE_ROOT", path_text(project_folder)});
    run.env.push_back({"MOLVANE_WORKTREE", path_text(worktree)});
    add_tool_settings(run);
    auto result = facts_of(state).launcher->run(run);
    if (result && result->exit_code == 0) {
      parts.push_back(
          replace_all(tr("รันคำสั่งเตรียมพื้นที่งาน `{cmd}` แล้ว", "Ran the workspace setup `{cmd}`"), "{cmd}", setup));
    } else {
      // If the command could not be run there is no output, and the launcher's message stands in.
      // The bytes are made valid UTF-8 before the cut to 800 characters.
      std::string output = result ? result->stdout + result->stderr : result.error().message;
      parts.push_back(
          replace_all(tr("คำสั่งเตรียมพื้นที่งาน `{cmd}` ล้มเหลว:", "The workspace setup `{cmd}` failed:"), "{cmd}", setup) +
          "\n" + cut_chars(trim(to_valid_utf8(output)), 800));
    }
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, " · ");
}

// Commits everything pending in the member's folder on its branch. True means nothing is left that
// needed a commit, including when there was nothing to do; false means the work is still
// uncommitted, and an event in the log says why.
bool commit_member_work(app::AppState& state, std::string_view team, const config::Agent& member,
                        std::string_view message) {
  fs::path folder(member.cwd);
  std::error_code ec;
  // No folder, or one without a .git entry, has nothing to commit. In a worktree .git is a file
  // and not a folder, so only its existence is tested.
  if (member.cwd.empty() || !fs::exists(fs::symlink_status(folder / ".git", ec))) return true;
  auto status = run_git(state, folder, {"status", "--porcelain"}, 15);
  // A failed status does not end the function; the `add` below then decides.
  if (status.ok && status.output.empty()) return true;
  // The subject is the first line that is neither blank nor starts with "[": "[note]\n\nAdd login
  // form" gives "Add login form". The limit of 72 characters does not count the member's name put
  // in front of it.
  std::string subject;
  for (const auto& line : split(message, '\n')) {
    std::string_view t = trim(line);
    if (!t.empty() && t.front() != '[') {
      subject = std::string(t);
      break;
    }
  }
  if (subject.empty()) subject = "Update work";
  subject = cut_chars(trim(subject), 72);
  // A repository the member made inside would be staged as a gitlink to commits that exist nowhere else.
  std::vector<std::string> add{"add", "-A", "--", "."};
  // `literal` makes git take the name as it stands, so a folder called "a*" excludes only itself
  // and not "ab" too.
  for (const auto& repo : untracked_repositories(state, folder)) add.push_back(":(exclude,literal)" + repo);
  auto added = run_git(state, folder, add, 60);
  const std::string branch = runner::member_branch(member);
  auto not_committed = [&](std::string_view why) {
    runner::append_event(
        state, team, member.id, "info",
        fill_text("commit งานของ {} ไม่ได้: {}", "Could not commit {}'s work: {}", {member.name, cut_chars(why, 200)}),
        Json::object());
    return false;
  };
  if (!added.ok) return not_committed(added.output);
  // --quiet succeeds when nothing is staged, for example when the only change was a nested
  // repository left out above. A commit would fail then.
  if (run_git(state, folder, {"diff", "--cached", "--quiet"}, 30).ok) return true;
  // What is staged is read as the gate reads a review: as text, nothing of the project's run.
  auto scan = board::scan_work_for_secrets(state, folder, {.diffs = {"--cached"}, .untracked = board::Untracked::skip});
  if (!scan.passes()) {
    // Unstages everything and leaves the files as they are, so the refused content stays in the
    // folder but in no commit.
    run_git(state, folder, {"reset", "-q"}, 30);
    runner::append_event(
        state, team, member.id, "info",
        fill_text("ไม่ได้ commit งานที่ค้างของ {}", "{}'s unfinished work was not committed", {member.name}) + "\n" +
            board::gate_refusal(scan),
        Json::object());
    return false;
  }
  // Given with -c, the name and address hold for this one command and the repository's own
  // settings stay unchanged.
  auto commit = run_git(state, folder,
                        {"-c", "user.name=" + member.name, "-c", "user.email=" + member_email(member), "commit", "-m",
                         member.name + ": " + subject},
                        60);
  if (commit.ok) {
    auto id = run_git(state, folder, {"rev-parse", "--short", "HEAD"}, 10);
    // The empty --format drops the commit header, leaving just the list of changed files for the
    // event.
    auto stat = run_git(state, folder, {"show", "--stat", "--format=", "HEAD"}, 20);
    runner::append_event(state, team, member.id, "info",
                         fill_text("บันทึกงานของ {} เป็น commit {} บน {} แล้ว", "Saved {}'s work as commit {} on {}",
                                   {member.name, id.output, branch}),
                         Json{{"commit", id.output}, {"stat", cut_chars(stat.output, 1500)}});
    return true;
  }
  return not_committed(commit.output);
}

// Compares ids, so another member with the same name is still listed. The branch names are worked
// out from the members, whether or not the branches exist.
std::vector<std::string> other_member_branches(const std::vector<config::Agent>& members,
                                               const config::Agent& current) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (m.id != current.id) out.push_back(m.name + " → `" + runner::member_branch(m) + "`");
  return out;
}

// Does the git work first and changes the config last, so a failure on the way returns with the
// member's settings as they were.
Result<std::string> set_separate_workspace(app::AppState& state, std::string_view team, std::string_view member,
                                           Workspace wished, Unpushed unpushed) {
  auto found = TRY(find_member_copy(state, team, member));
  const std::string project = TRY(existing_project_folder(state, team));
  const fs::path project_dir(project);
  const std::string branch = runner::member_branch(found.member);
  auto worktree = runner::default_worktree_path(facts_of(state).data_dir, found.team.id, found.member);
  if (!worktree) return fail(worktree.error());
  const std::string folder = path_text(*worktree);
  const std::string& name = found.member.name;
  std::string done;
  std::error_code ec;
  if (wished == Workspace::on) {
    // Names that differ only in what a branch cannot hold give one branch and one folder: the one
    // already there keeps them.
    for (const auto& other : found.team.agents)
      if (other.id != found.member.id && other.isolated && runner::member_branch(other) == branch)
        return fail(fill_text("{} จะทำงานบน branch {} ของ {} เปลี่ยนชื่อคนใดคนหนึ่งก่อน",
                              "{} would work on the branch {} of {}. Rename one of them first.",
                              {name, branch, other.name}));
    if (!repository_top(state, project).own)
      return fail(tr("เริ่มใช้ Git ในโปรเจกต์นี้ก่อน: โค้ด → Git → เริ่ม repository",
                     "Start using Git in this project first: Code → Git → Start a repository"));
    // HEAD resolves only once there is a commit, and the new branch needs one to start from.
    if (!run_git(state, project_dir, {"rev-parse", "HEAD"}, 10).ok)
      return fail(tr("ต้องมี commit แรกก่อนจึงจะตั้งพื้นที่งานแยกได้",
                     "A first commit is needed before a separate workspace can be set up"));
    // A folder that already has a .git entry is kept, so switching on a second time adds no second
    // worktree.
    if (!fs::exists(fs::symlink_status(*worktree / ".git", ec)))
      TRY(runner::add_member_worktree(state, found.team, found.member, project_dir, *worktree, prepare_worktree));
    else
      runner::finish_cut_off_worktree(state, *worktree);
    done = fill_text("{} ทำงานในพื้นที่งานแยกบน branch {} แล้ว", "{} now works in a separate workspace on branch {}",
                     {name, branch});
  } else {
    // The running agent works in that folder.
    if (runner::member_running(state, found.team.id, found.member.id))
      return fail(fill_text("{} กำลังทำงานอยู่ ปิดพื้นที่งานแยกได้เมื่อจบรอบนี้",
                            "{} is working right now. Switch the separate workspace off once the turn has ended.",
                            {name}));
    // A folder another member works in is that member's to close.
    const bool others = std::any_of(found.team.agents.begin(), found.team.agents.end(), [&](const config::Agent& a) {
      return a.id != found.member.id && a.isolated && slash_path(a.cwd) == folder;
    });
    std::optional<std::string> kept;
    // When another member uses the folder, or it no longer exists, only the config entry changes.
    if (!others && fs::exists(*worktree, ec))
      kept = TRY(close_worktree(state, found, *worktree, project_dir, unpushed));
    done = fill_text("{} กลับมาทำงานในโฟลเดอร์โปรเจกต์แล้ว · เก็บ branch {} ไว้ (รวมทีหลังได้)",
                     "{} is back to working in the project folder · branch {} is kept (it can be merged later)",
                     {name, branch});
    if (kept) done += " · " + *kept;
  }
  {
    // The lock was not held during the git work, so the member is looked up afresh; if it has been
    // deleted meanwhile, nothing is written. The block releases the lock before the config is
    // persisted.
    auto cfg = facts_of(state).config.lock();
    if (config::Team* t = config::find_team(cfg->teams, found.team.id))
      if (config::Agent* a = config::find_member(t->agents, found.member.id)) {
        a->isolated = wished == Workspace::on;
        // An empty `cwd` goes with working in the project folder.
        a->cwd = wished == Workspace::on ? folder : std::string();
      }
  }
  app::persist_config(state);
  runner::append_event(state, found.team.id, found.member.id, "info", done, Json::object());
  return done;
}

// Text that is no count reads as 0, so a caller that must tell failure from zero has to check the
// git result first, as unpushed_repositories does.
uint64_t read_count(std::string_view text) { return parse_count(text).value_or(0); }

// "main..topic" counts the commits on topic that main lacks. A failed command gives 0 as well.
uint64_t count_commits(app::AppState& state, const fs::path& folder, std::string_view range) {
  auto out = run_git(state, folder, {"rev-list", "--count", std::string(range)}, 15);
  return out.ok ? read_count(out.output) : 0;
}

// Gives an object with `base` and `members`, or an empty array when the team or its folder cannot
// be found.
Json worktree_status(app::AppState& state, std::string_view team) {
  config::Team copy;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return Json::array();
    // Copied so that the lock is not held through several git calls per member.
    copy = *t;
  }
  auto project = app::project_folder(state, team);
  if (!project) return Json::array();
  const fs::path dir(*project);
  const std::string base = runner::base_branch(state, dir);
  Json rows = Json::array();
  for (const auto& m : copy.agents) {
    const std::string branch = runner::member_branch(m);
    bool has = run_git(state, dir, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, 10).ok;
    // With 3 commits of the member's own and 2 newer ones on the base, `ahead` is 3 and `behind`
    // is 2. Without a branch both are 0.
    uint64_t ahead = has ? count_commits(state, dir, base + ".." + branch) : 0;
    uint64_t behind = has ? count_commits(state, dir, branch + ".." + base) : 0;
    uint64_t uncommitted = 0;
    std::error_code ec;
    // Counted for separate workspaces only; in the shared folder the changes could not be put down
    // to one member, so the row shows 0.
    if (m.isolated && !m.cwd.empty() && fs::exists(fs::path(m.cwd), ec)) {
      auto st = run_git(state, fs::path(m.cwd), {"status", "--porcelain"}, 15);
      if (st.ok)
        for (const auto& line : split(st.output, '\n'))
          if (!line.empty()) ++uncommitted;
    }
    // Three dots compare the branch with the point where it left the base, so newer work on the
    // base does not appear as if the member had removed it.
    std::string stat = has ? run_git(state, dir, {"diff", "--shortstat", base + "..." + branch}, 20).output : "";
    rows.push_back(Json{{"agent", m.id},
                        {"isolated", m.isolated},
                        {"branch", branch},
                        {"has_branch", has},
                        {"path", m.cwd},
                        {"ahead", ahead},
                        {"behind", behind},
                        {"uncommitted", uncommitted},
                        {"stat", stat}});
  }
  return Json{{"base", base}, {"members", std::move(rows)}};
}

// Shows what is committed on the member's branch since it left the base; uncommitted changes in
// the worktree are not part of it. The text is cut at 300000 characters.
Result<std::string> worktree_diff(app::AppState& state, std::string_view team, std::string_view member) {
  config::Agent copy;
  {
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    const config::Agent* a = t ? config::find_member(t->agents, member) : nullptr;
    if (!a) return fail(tr("ไม่พบสมาชิก", "Member not found"));
    copy = *a;
  }
  const std::string project = TRY(existing_project_folder(state, team));
  const fs::path dir(project);
  const std::string base = runner::base_branch(state, dir);
  auto diff = run_git(state, dir, {"diff", base + "..." + runner::member_branch(copy)}, 30);
  return cut_chars(diff.output, 300000);
}

}  // namespace molvane::files
