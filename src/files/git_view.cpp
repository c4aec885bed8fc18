/*
 * Answers the code view's questions about a project's git repository and makes its changes, by
 * running git and reading what it prints. Short answers come through run_git; file contents and
 * NUL-separated lists come through git_capture, which leaves the bytes as they are. Most functions
 * turn a team into its folder first, and those given a file path check it before git sees it.
 * State and changed files are reported only when the project folder is itself the top of the
 * repository. Discarding one file ends in a checkout from HEAD or in the trash.
 */
#include "files/git_view.hpp"

#include "files/workspace.hpp"

#include <system_error>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project.hpp"
#include "files/worktree.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/status.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {

namespace fs = std::filesystem;
using runner::run_git;

namespace {

// Written by the "init" action when the folder has no .gitignore. The "commit" action stages with
// `add -A`, which would otherwise take in dependencies, build output and .env files.
constexpr std::string_view default_gitignore =
    "node_modules/\ndist/\nbuild/\ntarget/\n.env\n.env.*\n*.log\n.DS_Store\n";

}  // namespace

// The folder must already be canonical, because the paths are compared as text. For /work/app/web
// inside a repository at /work/app the result is top /work/app and own false. When git fails or
// the top cannot be resolved, top stays empty.
RepositoryTop repository_top(app::AppState& state, const std::string& folder) {
  auto top = run_git(state, fs::path(folder), {"rev-parse", "--show-toplevel"}, 15);
  if (!top.ok) return {};
  auto resolved = canonical_text_owned(fs::path(top.output));
  if (!resolved) return {};
  bool own = fs::path(*resolved) == fs::path(folder);
  return {std::move(*resolved), own};
}

// Looks the folder up anew on each call, so a sequence of git commands notices when it disappears
// in between.
Result<std::string> git_in_project(app::AppState& state, std::string_view team, const std::vector<std::string>& args,
                                   uint64_t deadline_s) {
  const std::string folder = TRY(existing_project_folder(state, team));
  auto out = run_git(state, fs::path(folder), args, deadline_s);
  if (!out.ok) return fail(out.output);
  return out.output;
}

// Starts git through the launcher and returns standard output without decoding or trimming, so NUL
// separators and a file's last newline survive. Callers decode when they need text.
Result<std::string> git_capture(app::AppState& state, const fs::path& folder, const std::vector<std::string>& args,
                                uint64_t deadline_s) {
  RunOptions run{.program = "git", .cwd = folder, .stdin_from = StdinFrom::null_device, .deadline_s = deadline_s};
  // These options belong to git itself and must stand before the subcommand. Literal pathspecs
  // make a file named "*.c" mean that one file; without them, discarding it would check out every
  // match.
  run.args = {"--literal-pathspecs", "-c", "core.hooksPath=/dev/null"};
  const bool read = runner::is_git_read(args);
  for (auto& a : read ? runner::without_project_programs(args) : args) run.args.push_back(std::move(a));
  if (std::string path = runner::cli_path(state); !path.empty()) run.env.push_back({"PATH", path});
  add_tool_settings(run);
  // Filters are switched off for reads only. A command that writes the working tree without them
  // would leave files there in their stored form.
  if (read)
    for (auto& var : git_config_env(runner::git_filters_off(state, folder))) run.env.push_back(std::move(var));
  // The failures are told apart in this order: git could not be run, git ended with an error and
  // its standard error says why, or the answer was cut.
  auto result = facts_of(state).launcher->run(run);
  if (!result) return fail(result.error().message);
  if (result->exit_code != 0) return fail(std::string(trim(to_valid_utf8(result->stderr))));
  // Half a file or half a status list would read as the whole one.
  if (result->cut) return fail(tr("git ให้ผลยาวเกินไป", "git's answer is too long"));
  // A plain return would copy here, since a member of a local is not moved by itself.
  return std::move(result->stdout);
}

// Looks at the text alone and never at the disk, so links are the caller's concern. "a//b", "a/"
// and "src/../x" are refused; "a..b" and "./a" pass.
Result<void> check_git_path(std::string_view path) {
  bool bad = path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos;
  if (!bad)
    for (const auto& part : split(path, '/')) bad = bad || part.empty() || part == "..";
  if (bad) return fail(tr("ชื่อไฟล์ไม่ถูกต้อง", "The file name is not valid"));
  return ok();
}

Result<void> send_to_trash(app::AppState&, const fs::path& path) {
  // The same freedesktop trash the file view uses.
  return move_to_trash(path, home_trash());
}

Json parse_porcelain_z(std::string_view output) {
  std::vector<std::string> pieces = split(to_valid_utf8(output), '\0');
  Json rows = Json::array();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    // A row needs two letters, a space and at least one path character. The empty piece after the
    // last NUL drops out here.
    if (p.size() < 4) continue;
    char x = p[0], y = p[1];
    // A rename or copy, in the index or the working tree, is followed by its original path.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;
    std::string code{x, y};
    std::string status;
    // The order of the tests decides: conflicts come first, or "DD" and "UD" would read as plain
    // deletions and "AA" as an addition. "AD" gives D, "AM" gives A.
    if (x == 'U' || y == 'U' || code == "DD" || code == "AA")
      status = "C";
    else if (code == "??")
      status = "U";
    else if (x == 'D' || y == 'D')
      status = "D";
    else if (x == 'A')
      status = "A";
    else if (x == 'R')
      status = "R";
    else
      status = "M";
    // The first letter is the index column, so "MM" counts as staged though it has unstaged edits
    // too.
    rows.push_back(Json{{"path", p.substr(3)}, {"status", status}, {"staged", x != '?' && x != ' '}});
  }
  return rows;
}

// "me/app.git/" loses the slash, then ".git", then all up to the last "/" and gives "app";
// "host:app" is cut at the colon. A bare ".git" leaves nothing and gives "project".
std::string clone_folder_name(std::string_view url) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  while (ends_with(s, ".git")) s.resize(s.size() - 4);
  auto cut = s.find_last_of("/:");
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  return name.empty() ? std::string("project") : name;
}

// Has no error path: a fact git cannot give becomes zero, false, null or an empty text or list. A
// project lying inside a larger repository is reported as no repository, with that one's top in
// "inside".
Json git_info(app::AppState& state, std::string_view team) {
  auto folder = app::project_folder(state, team);
  if (!folder) return Json{{"repo", false}, {"folder", false}};
  const fs::path dir(*folder);
  if (auto repo = repository_top(state, *folder); !repo.own)
    return Json{{"repo", false}, {"folder", true}, {"inside", repo.top ? Json(*repo.top) : Json(nullptr)}};
  uint64_t ahead = 0, behind = 0;
  // The left side is the upstream, so "2\t5" means 2 behind and 5 ahead. Without an upstream git
  // fails and both stay 0, which is why "upstream" is reported separately.
  if (auto counts = run_git(state, dir, {"rev-list", "--left-right", "--count", "@{u}...HEAD"}, 15); counts.ok) {
    std::vector<std::string> words;
    for (auto& w : split(replace_all(counts.output, "\t", " "), ' '))
      if (!w.empty()) words.push_back(w);
    if (words.size() > 0) behind = read_count(words[0]);
    if (words.size() > 1) ahead = read_count(words[1]);
  }
  Json commits = Json::array();
  // The unit separator between the fields lets a subject hold spaces and tabs. Before the first
  // commit git fails and the list stays empty.
  if (auto log = run_git(state, dir, {"log", "-8", "--pretty=format:%h\x1f%s\x1f%an\x1f%ar"}, 15); log.ok)
    for (std::string line : split(log.output, '\n')) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::vector<std::string> f = split(line, '\x1f');
      Json row = Json::object();
      const char* keys[] = {"hash", "subject", "author", "when"};
      // A line with too few fields gives null for the rest instead of reading past the end.
      for (size_t k = 0; k < 4; ++k) row[keys[k]] = k < f.size() ? Json(f[k]) : Json(nullptr);
      commits.push_back(std::move(row));
    }
  // On a detached HEAD this gives "HEAD"; before the first commit git fails and the branch is
  // empty.
  auto branch = run_git(state, dir, {"rev-parse", "--abbrev-ref", "HEAD"}, 15);
  auto remote = run_git(state, dir, {"remote", "get-url", "origin"}, 15);
  bool upstream = run_git(state, dir, {"rev-parse", "--abbrev-ref", "@{u}"}, 15).ok;
  // Counts status lines, not files: a new folder is normally one line here, while git_changes
  // lists each file in it.
  uint64_t dirty = 0;
  if (auto st = run_git(state, dir, {"status", "--porcelain"}, 15); st.ok)
    for (const auto& line : split(st.output, '\n'))
      if (!line.empty()) ++dirty;
  auto name = run_git(state, dir, {"config", "user.name"}, 15);
  auto email = run_git(state, dir, {"config", "user.email"}, 15);
  return Json{{"repo", true},
              {"folder", true},
              {"branch", branch.ok ? branch.output : ""},
              {"remote", remote.ok ? Json(remote.output) : Json(nullptr)},
              {"upstream", upstream},
              {"ahead", ahead},
              {"behind", behind},
              {"dirty", dirty},
              {"commits", std::move(commits)},
              {"name", name.ok ? name.output : ""},
              {"email", email.ok ? email.output : ""}};
}

// Porcelain paths start at the repository's top. In a folder below that top they would not fit the
// project folder, so the answer there is an empty list.
Result<Json> git_changes(app::AppState& state, std::string_view team) {
  const std::string folder = TRY(existing_project_folder(state, team));
  if (!repository_top(state, folder).own) return Json::array();
  auto out = TRY(git_capture(state, fs::path(folder), {"status", "--porcelain=v1", "-z", "-uall"}));
  return parse_porcelain_z(out);
}

Result<std::string> git_head_file(app::AppState& state, std::string_view team, std::string_view path) {
  const std::string folder = TRY(existing_project_folder(state, team));
  TRY(check_git_path(path));
  // "./" makes git read the path from the project folder and not from the repository's top. A
  // failure of git gives an empty text, which suits a new file that has no committed version.
  auto out = git_capture(state, fs::path(folder), {"show", "HEAD:./" + std::string(path)});
  return out ? to_valid_utf8(*out) : std::string();
}

// A file in HEAD gets its committed content back, in the index and on disk. One that HEAD lacks
// leaves the index and goes to the trash, from where it can be recovered.
Result<void> git_discard(app::AppState& state, std::string_view team, std::string_view path) {
  const std::string folder = TRY(existing_project_folder(state, team));
  TRY(check_git_path(path));
  const fs::path dir(folder);
  // Discarding is for one file: a folder (the project's own by any spelling) would reset everything in it.
  const std::string a_folder =
      tr("ทิ้งการแก้ไขได้ทีละไฟล์ — ที่นี่เป็นโฟลเดอร์", "Changes are thrown away one file at a time: this is a folder");
  // "./a/./b" becomes "a/b", and "." leaves no parts and is refused as the project folder itself.
  std::vector<std::string> parts;
  for (auto& part : split(path, '/'))
    if (part != ".") parts.push_back(std::move(part));
  if (parts.empty()) return fail(a_folder);
  const std::string p = join(parts, "/");
  std::error_code ec;
  // The link is not followed, so a link to a folder counts as a file. A missing file passes too,
  // which lets a deleted one be restored.
  if (fs::is_directory(fs::symlink_status(dir / p, ec))) return fail(a_folder);
  auto kind = git_capture(state, dir, {"cat-file", "-t", "HEAD:./" + p});
  // Catches a folder that is gone from disk but still in HEAD.
  if (kind && trim(*kind) == "tree") return fail(a_folder);
  if (kind) {
    TRY(git_capture(state, dir, {"checkout", "HEAD", "--", p}));
    return ok();
  }
  // Takes the file out of the index and leaves it on disk for the trash step; --ignore-unmatch
  // keeps a file that was never added from being an error.
  TRY(git_capture(state, dir, {"rm", "--cached", "-q", "--ignore-unmatch", "--", p}));
  // A linked folder on the way must not carry the trash step outside the project.
  fs::path target = dir / p;
  auto parent = canonical_text(target.parent_path());
  if (!parent || !app::lies_inside(fs::path(*parent), dir))
    return fail(tr("ไฟล์อยู่นอกโฟลเดอร์โปรเจกต์", "The file is outside the project folder"));
  // Only the parent is resolved, not the last name, so a link goes to the trash itself and its
  // target stays.
  return send_to_trash(state, fs::path(*parent) / target.filename());
}

// The meaning of `a` and `b` depends on the action: name and e-mail for "identity", the address
// for "remote", the message for "commit". The other actions ignore both.
Result<std::string> git_action(app::AppState& state, std::string_view team, std::string_view action,
                               const std::string& a, const std::string& b) {
  if (action == "identity") {
    TRY(git_in_project(state, team, {"config", "user.name", a}, 10));
    return git_in_project(state, team, {"config", "user.email", b}, 10);
  }
  if (action == "remote") {
    // `set-url` needs an existing origin and `add` needs there to be none, so git is asked first.
    if (git_in_project(state, team, {"remote", "get-url", "origin"}, 10))
      return git_in_project(state, team, {"remote", "set-url", "origin", a}, 10);
    return git_in_project(state, team, {"remote", "add", "origin", a}, 10);
  }
  if (action == "commit") {
    if (trim_unicode(a).empty()) return fail(tr("ใส่ข้อความ commit ก่อน", "Enter a commit message first"));
    // Asked before the identity, or a missing project folder would be reported as a missing name
    // and e-mail.
    TRY(existing_project_folder(state, team));
    // git would refuse with a page of advice about `git config --global`; `git var` asks the same
    // strict question whatever language git speaks.
    if (!git_in_project(state, team, {"var", "GIT_AUTHOR_IDENT"}, 10) ||
        !git_in_project(state, team, {"var", "GIT_COMMITTER_IDENT"}, 10))
      return fail(std::string(no_identity_prefix) +
                  tr("git ต้องรู้ชื่อและอีเมลของคุณก่อน commit", "Git needs your name and e-mail to commit"));
    // If the commit then fails, the changes stay staged.
    TRY(git_in_project(state, team, {"add", "-A"}, 60));
    return git_in_project(state, team, {"commit", "-m", a}, 60);
  }
  if (action == "init") {
    auto out = TRY(git_in_project(state, team, {"init", "-b", "main"}, 20));
    if (auto folder = app::project_folder(state, team)) {
      std::error_code ec;
      fs::path ignore = fs::path(*folder) / ".gitignore";
      // Not following links makes a dangling .gitignore link count as present. A failed write is
      // logged and the init still succeeds.
      if (!fs::exists(fs::symlink_status(ignore, ec)))
        log_failed_write(".gitignore", write_file_atomic(ignore, default_gitignore));
    }
    return out;
  }
  // -u records the upstream that git_info needs for its ahead and behind counts.
  if (action == "push") return git_in_project(state, team, {"push", "-u", "origin", "HEAD"}, 120);
  // With histories that have parted, --ff-only refuses instead of making a merge commit.
  if (action == "pull") return git_in_project(state, team, {"pull", "--ff-only"}, 120);
  return fail("unknown git action");
}

Result<std::string> git_clone(app::AppState& state, std::string_view url, std::string_view parent) {
  auto dir = canonical_text(fs::path(parent));
  if (!dir) return fail(tr("ไม่พบโฟลเดอร์ปลายทาง", "Destination folder not found"));
  // The name is also passed to git below, so the folder tested for existence is the one git will
  // create.
  const std::string name = clone_folder_name(url);
  fs::path destination = fs::path(*dir) / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec)))
    return fail(
        fill_positional(not_thai() ? "The folder {} already exists" : "มีโฟลเดอร์ {} อยู่แล้ว", {path_text(destination)}));
  // "--" keeps an address that starts with "-" from being read as an option.
  auto out = run_git(state, fs::path(*dir), {"clone", "--", std::string(url), name}, 300);
  if (!out.ok) return fail(out.output);
  return path_text(destination);
}

}  // namespace molvane::files
