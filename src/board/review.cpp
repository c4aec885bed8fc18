#include "board/review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app/project.hpp"
#include "app/state.hpp"
#include "board/handout.hpp"
#include "bridge/security.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"
#include "runner/workspace.hpp"

namespace molvane::board {

namespace {

constexpr uint64_t git_deadline_s = 60;
constexpr uint64_t checks_deadline_s = 600;
constexpr size_t max_untracked = 300;
constexpr uint64_t max_untracked_bytes = 512 * 1024;
constexpr size_t binary_probe = 8000;
constexpr size_t checks_tail = 3000;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The content of a regular file reached without following a link, when it is small enough.
std::optional<std::string> read_plain_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string out;
  bool fine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_untracked_bytes;
  if (fine) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        fine = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > max_untracked_bytes) {
        fine = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!fine) return std::nullopt;
  return out;
}

// The review's member: the task's assignee before the change, else the caller.
std::string review_member(app::AppState& state, const std::string& team, const Caller& caller, uint32_t task) {
  Board board = current_board(state, team);
  const Task* t = find_task(board, task);
  return t && !t->assignee.empty() ? t->assignee : caller.id;
}

std::string tail_chars(std::string_view text, size_t n) {
  auto chars = utf8_decode(text);
  if (chars.size() <= n) return std::string(text);
  return utf8_encode(std::u32string_view(chars).substr(chars.size() - n));
}

}  // namespace

RunResult run_tool(app::AppState& state, RunOptions run) {
  std::string path = runner::cli_path(state);
  if (!path.empty()) run.env.push_back({"PATH", path});
  add_tool_settings(run);
  return state.launcher->run(run);
}

std::optional<std::string> git_stdout(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args) {
  RunOptions run{.program = "git", .stdin_from = StdinFrom::null_device, .deadline_s = git_deadline_s};
  // The project's hooks and filters are its code: reading its work never runs them.
  run.args = {"-C", folder.string(), "-c", "core.hooksPath=/dev/null"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  auto result = run_tool(state, std::move(run));
  if (!result || result->exit_code != 0) return std::nullopt;
  return to_valid_utf8(result->stdout);
}

std::string task_diff(app::AppState& state, const fs::path& folder, const std::optional<std::string>& base,
                      const ScanExempt& exempt) {
  const std::vector<std::string> diff_flags = {"--no-color", "--no-ext-diff", "--no-textconv", "-U0"};
  auto diff_of = [&](std::string what) {
    // Names unquoted, as the scanner reads them.
    std::vector<std::string> args = {"-c", "core.quotePath=false", "diff", std::move(what)};
    args.insert(args.end(), diff_flags.begin(), diff_flags.end());
    return git_stdout(state, folder, args).value_or("");
  };
  std::string text = diff_of("HEAD");
  if (base) text += diff_of(*base + "...HEAD");
  // Names come NUL-separated and unquoted, so a file with an unusual name is not missed.
  auto listed = git_stdout(state, folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!listed) return text;
  size_t count = 0;
  for (const auto& name : split(*listed, '\0')) {
    if (name.empty()) continue;
    if (++count > max_untracked) break;
    fs::path file = folder / name;
    std::error_code ec;
    auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    text += fill_positional("diff --git a/{} b/{0}\nnew file mode 100644\n+++ b/{0}\n", {name});
    if (status.type() != fs::file_type::regular) continue;
    if (exempt && exempt(name)) continue;
    auto content = read_plain_file(file);
    if (!content) continue;
    if (content->substr(0, binary_probe).find('\0') != std::string::npos) continue;
    // The header counts the lines: the scanner reads a hunk's added lines by it, so a file line
    // that looks like a "+++ " header cannot end the file early.
    auto lines = lines_of(to_valid_utf8(*content));
    text += lines.size() == 1 ? std::string("@@ -0,0 +1 @@\n")
                              : fmt::format("@@ -0,0 +{},{} @@\n", lines.empty() ? 0 : 1, lines.size());
    for (const auto& line : lines) text += "+" + line + "\n";
  }
  return text;
}

fs::path member_work_folder(const std::string& project_cwd, const config::Agent* member) {
  if (member && !trim_unicode(member->cwd).empty()) return fs::path(member->cwd);
  return fs::path(project_cwd);
}

std::vector<std::string> unusable_proofs(const std::vector<std::string>& proof,
                                         const std::optional<std::string>& root) {
  std::vector<std::string> out;
  auto usable = [&](const std::string& raw) {
    std::string entry = trim_unicode(raw);
    auto local_http = [&](std::string_view prefix) {
      if (!entry.starts_with(prefix)) return false;
      // "http://localhost.example.com" is another host.
      if (entry.size() == prefix.size()) return true;
      char next = entry[prefix.size()];
      return next == ':' || next == '/' || next == '?' || next == '#';
    };
    if (entry.starts_with("https://") || local_http("http://localhost") || local_http("http://127.0.0.1")) {
      auto chars = utf8_decode(entry);
      return std::none_of(chars.begin(), chars.end(), [](char32_t c) { return is_unicode_space(c); });
    }
    if (!root || entry.empty()) return false;
    fs::path p(entry);
    if (p.is_absolute() || entry.starts_with('/')) return false;
    for (const auto& part : p)
      if (part == "..") return false;
    auto resolved_root = canonical_text(fs::path(*root));
    auto resolved = canonical_text(fs::path(*root) / p);
    if (!resolved_root || !resolved) return false;
    if (!app::lies_inside(fs::path(*resolved), fs::path(*resolved_root))) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(*resolved), ec);
  };
  for (const auto& p : proof)
    if (!usable(p)) out.push_back(p);
  return out;
}

std::string member_model_text(const config::Agent& member) { return trim_unicode(member.model + " " + member.effort); }

std::string last_nonblank_line(std::string_view text) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!trim_unicode(*it).empty()) return *it;
  return "";
}

namespace {

struct GateFindings {
  size_t count = 0;
  std::string refusal;
};

// The secret scan of a task's diff; none when it finds nothing.
std::optional<GateFindings> scan_task_diff(std::string_view diff) {
  auto findings = bridge::scan_diff_for_secrets(diff);
  if (findings.empty()) return std::nullopt;
  return GateFindings{findings.size(), bridge::security_gate_refusal(findings)};
}

}  // namespace

std::optional<std::string> security_gate_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                              uint32_t task) {
  if (!team.security_gate) return std::nullopt;
  return security_gate_for_member(state, team, review_member(state, team.id, caller, task), caller.id, task);
}

std::optional<std::string> security_gate_for_member(app::AppState& state, const config::Team& team,
                                                    const std::string& member_id, const std::string& agent,
                                                    uint32_t task) {
  if (!team.security_gate) return std::nullopt;
  const config::Agent* member = config::find_member(team.agents, member_id);
  fs::path folder = member_work_folder(team.cwd, member);
  std::optional<std::string> base;
  if (member && member->isolated)
    if (auto project = app::project_folder(state, team.id)) base = runner::base_branch(state, fs::path(*project));
  auto findings = scan_task_diff(task_diff(state, folder, base, bridge::is_scan_exempt));
  if (!findings || findings->count == 0) return std::nullopt;
  std::string n = std::to_string(findings->count);
  runner::append_event(state, team.id, agent, "info",
                       replace_all(replace_all(tr("ด่านความปลอดภัยหยุด {code}: พบ {n} รายการ",
                                                  "The security gate stopped {code}: {n} found"),
                                               "{code}", task_code(task)),
                                   "{n}", n),
                       Json{{"security", findings->count}});
  return findings->refusal;
}

std::optional<ChecksVerdict> run_checks_directly(app::AppState& state, const config::Team& team,
                                                 const std::string& member) {
  std::string command = trim_unicode(team.check_cmd);
  if (command.empty()) return std::nullopt;
  fs::path folder = member_work_folder(team.cwd, config::find_member(team.agents, member));
  runner::append_event(state, team.id, member, "info",
                       tr("กำลังรันการตรวจของโปรเจกต์:", "Running the project's checks:") + " " + command,
                       Json{{"checks", command}});
  RunOptions run{.program = "/bin/sh",
                 .args = {"-c", command},
                 .cwd = folder,
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = checks_deadline_s};
  auto result = run_tool(state, std::move(run));
  if (!result) {
    std::string why = result.error().kind == RunFailure::timed_out
                          ? fill_text("การตรวจรันเกิน {} วินาที จึงถูกหยุด", "The checks ran past {} seconds and were ended",
                                      {std::to_string(checks_deadline_s)})
                          : result.error().message;
    return ChecksVerdict{false, why};
  }
  std::string output = result->stdout;
  if (!result->stderr.empty()) output += (output.empty() || output.ends_with('\n') ? "" : "\n") + result->stderr;
  return ChecksVerdict{result->exit_code == 0, tail_chars(to_valid_utf8(output), checks_tail)};
}

std::optional<ChecksVerdict> checks_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                         uint32_t task) {
  if (trim_unicode(team.check_cmd).empty()) return std::nullopt;
  std::string member = review_member(state, team.id, caller, task);
  return asks_of(state).run_project_checks(state, team, member);
}

Result<uint32_t> apply_task_update_with_checks(app::AppState& state, const std::string& team, const Caller& caller,
                                               uint32_t task, const TaskFields& fields, Outcome outcome) {
  config::Team project;
  {
    auto config = state.config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    project = *t;
  }
  StatusTable before;
  ReadyPairs ready;
  uint32_t count = 0;
  Board saved = TRY(change_stored_board(state, team, [&](Board& board) -> Result<bool> {
    before = status_table(board);
    uint64_t now = now_ms(state);
    ready = TRY(update_task(board, caller, project, task, fields, now));
    if (outcome != Outcome::none) {
      Task* t = find_task(board, task);
      t->checks = outcome == Outcome::passed ? "passed" : "failed";
      if (outcome == Outcome::failed) count = ++t->fails;
    }
    return true;
  }));
  hand_out_ready(state, team, saved, before, ready);
  return count;
}

std::string next_task_notice(app::AppState& state, const std::string& team, const Caller& caller, uint32_t task) {
  if (caller.kind != CallerKind::member) return "";
  Board board = current_board(state, team);
  const Task* t = find_task(board, task);
  if (!t || (t->status != "done" && t->status != "review")) return "";
  for (const auto& [id, assignee] : ready_assigned(board.tasks))
    if (assignee == caller.id)
      return " \u00b7 " + replace_all(tr("งานถัดไปของคุณ {code} เริ่มได้แล้วและจะมาเป็นข้อความถัดไป: จบเทิร์นนี้ "
                                         "อย่าเริ่มในเทิร์นนี้",
                                         "your next task {code} can start and comes as your next message: end this "
                                         "turn, do not start it in this one"),
                                      "{code}", task_code(id));
  return "";
}

}  // namespace molvane::board
