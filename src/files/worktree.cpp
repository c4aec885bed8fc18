#include "files/worktree.hpp"

#include <system_error>

#include "app/project.hpp"
#include "app/state.hpp"
#include "board/rules.hpp"
#include "core/text.hpp"
#include "files/git_view.hpp"
#include "files/project.hpp"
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

constexpr uint64_t setup_deadline_s = 20 * 60;

struct Found {
  config::Team team;
  config::Agent member;
};

Result<Found> find_member_copy(app::AppState& state, std::string_view team, std::string_view member) {
  auto cfg = state.config.lock();
  const config::Team* t = config::find_team(cfg->teams, team);
  if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const config::Agent* a = config::find_member(t->agents, member);
  if (!a) return fail(tr("ไม่พบสมาชิก", "Member not found"));
  return Found{*t, *a};
}

}  // namespace

std::string member_email(const config::Agent& member) {
  return runner::member_slug(member) + "@members.molvane.invalid";
}

bool is_safe_relative_path(std::string_view text) {
  std::string p = replace_all(std::string(trim(text)), "\\", "/");
  while (starts_with(p, "./")) p.erase(0, 2);
  if (p.empty() || p.front() == '/' || p.front() == '~' || p.find(':') != std::string::npos) return false;
  fs::path path(p);
  if (path.is_absolute() || path.has_root_path()) return false;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s == ".." || s == ".") return false;
  }
  return true;
}

std::optional<std::string> prepare_worktree(app::AppState& state, const config::Team& team,
                                            const fs::path& project_folder, const fs::path& worktree) {
  std::vector<std::string> entries;
  for (const auto& raw : split(team.worktree_copy, '\n')) {
    std::string line(trim(raw));
    while (!line.empty() && line.back() == '/') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    entries.push_back(line);
  }
  if (entries.empty()) entries = {".env", ".env.local"};
  std::vector<std::string> copied;
  for (const auto& entry : entries) {
    if (!is_safe_relative_path(entry)) continue;
    std::error_code ec;
    fs::path source = project_folder / entry, target = worktree / entry;
    if (!fs::exists(source, ec) || fs::exists(fs::symlink_status(target, ec))) continue;
    if (run_git(state, project_folder, {"ls-files", "--error-unmatch", "--", entry}, 10).ok) continue;
    fs::create_directories(target.parent_path(), ec);
    if (!fs::is_regular_file(source, ec)) continue;
    ec.clear();
    if (fs::copy_file(source, target, ec) && !ec) copied.push_back(entry);
  }
  std::vector<std::string> parts;
  if (!copied.empty())
    parts.push_back(replace_all(tr("คัดลอก {files} ไปยังพื้นที่งานแยกแล้ว", "Copied {files} into the separate workspace"),
                                "{files}", join(copied, ", ")));
  std::string setup = trim_unicode(team.worktree_setup);
  if (!setup.empty()) {
    RunOptions run{.program = "/bin/sh",
                   .args = {"-c", setup},
                   .cwd = worktree,
                   .stdin_from = StdinFrom::null_device,
                   .deadline_s = setup_deadline_s};
    if (std::string path = runner::cli_path(state); !path.empty()) run.env.push_back({"PATH", path});
    run.env.push_back({"MOLVANE_ROOT", path_text(project_folder)});
    run.env.push_back({"MOLVANE_WORKTREE", path_text(worktree)});
    add_tool_settings(run);
    auto result = state.launcher->run(run);
    if (result && result->exit_code == 0) {
      parts.push_back(
          replace_all(tr("รันคำสั่งเตรียมพื้นที่งาน `{cmd}` แล้ว", "Ran the workspace setup `{cmd}`"), "{cmd}", setup));
    } else {
      std::string output = result ? result->stdout + result->stderr : result.error().message;
      parts.push_back(
          replace_all(tr("คำสั่งเตรียมพื้นที่งาน `{cmd}` ล้มเหลว:", "The workspace setup `{cmd}` failed:"), "{cmd}", setup) +
          "\n" + cut_chars(trim(to_valid_utf8(output)), 800));
    }
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, " · ");
}

bool commit_member_work(app::AppState& state, std::string_view team, const config::Agent& member,
                        std::string_view message) {
  fs::path folder(member.cwd);
  std::error_code ec;
  if (member.cwd.empty() || !fs::exists(fs::symlink_status(folder / ".git", ec))) return true;
  auto status = run_git(state, folder, {"status", "--porcelain"}, 15);
  if (status.ok && status.output.empty()) return true;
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
  run_git(state, folder, {"add", "-A"}, 60);
  auto commit = run_git(state, folder,
                        {"-c", "user.name=" + member.name, "-c", "user.email=" + member_email(member), "commit", "-m",
                         member.name + ": " + subject},
                        60);
  const std::string branch = runner::member_branch(member);
  if (commit.ok) {
    auto id = run_git(state, folder, {"rev-parse", "--short", "HEAD"}, 10);
    auto stat = run_git(state, folder, {"show", "--stat", "--format=", "HEAD"}, 20);
    runner::append_event(state, team, member.id, "info",
                         fill_text("บันทึกงานของ {} เป็น commit {} บน {} แล้ว", "Saved {}'s work as commit {} on {}",
                                   {member.name, id.output, branch}),
                         Json{{"commit", id.output}, {"stat", cut_chars(stat.output, 1500)}});
    return true;
  }
  runner::append_event(state, team, member.id, "info",
                       fill_text("commit งานของ {} ไม่ได้: {}", "Could not commit {}'s work: {}",
                                 {member.name, cut_chars(commit.output, 200)}),
                       Json::object());
  return false;
}

std::vector<std::string> other_member_branches(const std::vector<config::Agent>& members,
                                               const config::Agent& current) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (m.id != current.id) out.push_back(m.name + " → `" + runner::member_branch(m) + "`");
  return out;
}

Result<std::string> set_separate_workspace(app::AppState& state, std::string_view team, std::string_view member,
                                           Workspace wished) {
  auto found = TRY(find_member_copy(state, team, member));
  const std::string project = TRY(existing_project_folder(state, team));
  const fs::path project_dir(project);
  const std::string branch = runner::member_branch(found.member);
  auto worktree = runner::default_worktree_path(state.data_dir, found.team.id, found.member);
  if (!worktree) return fail(worktree.error());
  const std::string folder = path_text(*worktree);
  const std::string& name = found.member.name;
  std::string done;
  std::error_code ec;
  if (wished == Workspace::on) {
    if (!repository_top(state, project).own)
      return fail(tr("เริ่มใช้ Git ในโปรเจกต์นี้ก่อน (ที่หน้า Git และการย้ายเครื่อง)",
                     "Start using Git in this project first (on the Git & moving machines page)"));
    if (!run_git(state, project_dir, {"rev-parse", "HEAD"}, 10).ok)
      return fail(tr("ต้องมี commit แรกก่อนจึงจะตั้งพื้นที่งานแยกได้",
                     "A first commit is needed before a separate workspace can be set up"));
    if (!fs::exists(fs::symlink_status(*worktree / ".git", ec)))
      TRY(runner::add_member_worktree(state, found.team, found.member, project_dir, *worktree, prepare_worktree));
    done = fill_text("{} ทำงานในพื้นที่งานแยกบน branch {} แล้ว", "{} now works in a separate workspace on branch {}",
                     {name, branch});
  } else {
    if (fs::exists(*worktree, ec)) {
      auto status = run_git(state, *worktree, {"status", "--porcelain"}, 15);
      if (!status.ok || !status.output.empty()) {
        config::Agent in_workspace = found.member;
        in_workspace.cwd = folder;
        commit_member_work(state, found.team.id, in_workspace,
                           "Save unfinished work before closing the separate workspace");
        // Never force away work that could not be saved.
        auto left = run_git(state, *worktree, {"status", "--porcelain"}, 15);
        if (!left.ok || !left.output.empty())
          return fail(fill_text("บันทึกงานที่ค้างของ {} ไม่ได้ จึงยังเก็บพื้นที่งานแยกไว้ที่ {}",
                                "{}'s unfinished work could not be saved, so the separate workspace is kept at {}",
                                {name, folder}));
      }
      auto removed = run_git(state, project_dir, {"worktree", "remove", "--force", folder}, 60);
      if (!removed.ok) return fail(removed.output);
    }
    done = fill_text("{} กลับมาทำงานในโฟลเดอร์โปรเจกต์แล้ว · เก็บ branch {} ไว้ (รวมทีหลังได้)",
                     "{} is back to working in the project folder · branch {} is kept (it can be merged later)",
                     {name, branch});
  }
  {
    auto cfg = state.config.lock();
    if (config::Team* t = config::find_team(cfg->teams, found.team.id))
      if (config::Agent* a = config::find_member(t->agents, found.member.id)) {
        a->isolated = wished == Workspace::on;
        a->cwd = wished == Workspace::on ? folder : std::string();
      }
  }
  app::persist_config(state);
  runner::append_event(state, found.team.id, found.member.id, "info", done, Json::object());
  return done;
}

uint64_t read_count(std::string_view text) { return parse_count(text).value_or(0); }

uint64_t count_commits(app::AppState& state, const fs::path& folder, std::string_view range) {
  auto out = run_git(state, folder, {"rev-list", "--count", std::string(range)}, 15);
  return out.ok ? read_count(out.output) : 0;
}

Json worktree_status(app::AppState& state, std::string_view team) {
  config::Team copy;
  {
    auto cfg = state.config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return Json::array();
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
    uint64_t ahead = has ? count_commits(state, dir, base + ".." + branch) : 0;
    uint64_t behind = has ? count_commits(state, dir, branch + ".." + base) : 0;
    uint64_t uncommitted = 0;
    std::error_code ec;
    if (m.isolated && !m.cwd.empty() && fs::exists(fs::path(m.cwd), ec)) {
      auto st = run_git(state, fs::path(m.cwd), {"status", "--porcelain"}, 15);
      if (st.ok)
        for (const auto& line : split(st.output, '\n'))
          if (!line.empty()) ++uncommitted;
    }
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

Result<std::string> worktree_diff(app::AppState& state, std::string_view team, std::string_view member) {
  config::Agent copy;
  {
    auto cfg = state.config.lock();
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
