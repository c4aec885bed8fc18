/*
 * Decides whether a task's work may count as finished, and records the result. The gate gathers
 * git diffs and untracked files from the member's folder, passes them to the secret scanner and
 * turns findings or unread parts into a refusal. The checks run the project's command and give a
 * verdict with the end of its output. Both find whose work it is from the stored board, so they
 * belong before the change that may reassign the task. Applying the change writes the new fields
 * and the checks' outcome in one board update, then hands out tasks that became ready.
 */
#include "board/review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/facts.hpp"
#include "app/project.hpp"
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
// Counted in characters, not bytes. The end is kept because a failing command usually says why in
// its last lines.
constexpr size_t checks_tail = 3000;
// What the gate reads of the untracked files in one review, so a folder full of large files cannot
// hold it for long; past it the files are listed as not scanned.
constexpr size_t max_untracked_files = 10'000;
constexpr uint64_t max_untracked_bytes = 128ull << 20;
// Caps what is kept, not the decision: findings are dropped only when 20 are already held, so a
// capped scan still does not pass.
constexpr size_t max_findings = 20;
constexpr size_t max_unscanned_listed = 20;
// A pair in braces, so the key lister finds its English for the translation tables.
struct Pair {
  std::string_view thai;
  std::string_view english;
};
constexpr Pair past_budget = {"เกินที่ด่านอ่านได้ในครั้งเดียว", "more than the gate reads at once"};

// Splits at line feeds and drops a carriage return before each. "a\r\nb\n" gives "a" and "b": a
// closing line feed adds no empty line, while blank lines in between are kept.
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

enum class FileRead { done, unreadable, over_budget };

// Feeds a regular file, reached without following a link, to the scanner in bounded pieces, taking
// what it reads from `budget`. Anything else than a regular file has no content to read.
FileRead stream_file(const fs::path& path, bridge::SecretStream& stream, uint64_t& budget) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would wait forever. O_NOFOLLOW
  // makes a link fail with ELOOP, which counts as done because the link itself has no content to
  // scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? FileRead::done : FileRead::unreadable;
  struct stat st{};
  FileRead result = FileRead::done;
  if (::fstat(fd, &st) != 0) {
    result = FileRead::unreadable;
  } else if (S_ISREG(st.st_mode)) {
    // A file too large for what is left is refused before any read and takes nothing from the
    // budget. With 128 MiB left, a 200 MiB file is reported, and a 1 MiB file after it is still
    // scanned.
    if (static_cast<uint64_t>(st.st_size) > budget) result = FileRead::over_budget;
    std::string buf(bridge::SecretStream::piece_bytes, '\0');
    while (result == FileRead::done) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        result = FileRead::unreadable;
      } else if (static_cast<uint64_t>(n) > budget) {
        result = FileRead::over_budget;  // it grew while read
      } else {
        budget -= static_cast<uint64_t>(n);
        stream.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  }
  ::close(fd);
  return result;
}

// git -C folder <args> as git_stdout runs it, its output as git wrote it.
std::optional<std::string> git_bytes(app::AppState& state, const fs::path& folder,
                                     const std::vector<std::string>& args) {
  // A diff scanned for secrets is scanned whole or not at all: a cut one counts as none.
  RunOptions run{.program = "git",
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = git_deadline_s,
                 .max_output_bytes = 64ull * 1024 * 1024};
  // The project's hooks and filters are its code: reading its work never runs them.
  run.args = {"-C", folder.string(), "-c", "core.hooksPath=/dev/null"};
  // The caller's arguments come last because git takes -C and -c only before the subcommand.
  run.args.insert(run.args.end(), args.begin(), args.end());
  std::string path = runner::cli_path(state);
  if (!path.empty()) run.env.push_back({"PATH", path});
  add_tool_settings(run);
  for (auto& var : git_config_env(runner::git_filters_off(state, folder))) run.env.push_back(std::move(var));
  auto result = facts_of(state).launcher->run(run);
  if (!result || result->exit_code != 0 || result->cut) return std::nullopt;
  return std::move(result->stdout);
}

// The review's member: the task's assignee before the change, else the caller.
std::string review_member(app::AppState& state, const std::string& team, const Caller& caller, uint32_t task) {
  // Reads the board as it is now, so the answer holds only until the task is reassigned. A task
  // that is missing or has no assignee falls back to the caller.
  Board board = current_board(state, team);
  const Task* t = find_task(board, task);
  return t && !t->assignee.empty() ? t->assignee : caller.id;
}

// Cuts between code points, so the result never begins in the middle of a character. The text has
// to be valid UTF-8 before it comes here.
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
  return facts_of(state).launcher->run(run);
}

std::optional<std::string> git_stdout(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args) {
  auto bytes = git_bytes(state, folder, args);
  if (!bytes) return std::nullopt;
  return to_valid_utf8(*bytes);
}

// Works in two passes. The diffs, together with a made-up header for each untracked file, are
// scanned as one text; then the content of the untracked files is streamed one by one. A part that
// cannot be read goes to `unscanned` and the rest is still scanned, so one refusal can name
// several problems.
GateScan scan_work_for_secrets(app::AppState& state, const fs::path& folder, const GateSources& sources,
                               const ScanExempt& exempt) {
  GateScan scan;
  // A folder outside any repository has no work git can show.
  if (!git_stdout(state, folder, {"rev-parse", "--is-inside-work-tree"})) return scan;
  auto add_findings = [&](std::vector<bridge::SecretFinding> found) {
    for (auto& f : found)
      if (scan.findings.size() < max_findings) scan.findings.push_back(std::move(f));
  };
  // Every file as text: a `-diff` or `binary` attribute must not hide what it holds.
  auto diff_of = [&](const std::vector<std::string>& what) {
    // -U0 leaves out the unchanged lines around a change, so the scan is about what the work
    // altered. With core.quotePath off, names outside ASCII come unescaped and can be shown as
    // they are.
    std::vector<std::string> args = {"-c",         "core.quotePath=false", "diff",          "--text",
                                     "--no-color", "--no-ext-diff",        "--no-textconv", "-U0"};
    args.insert(args.end(), what.begin(), what.end());
    // The closing "--" tells git that what stands before it is a revision, even when a file has
    // the same name.
    args.push_back("--");
    return git_stdout(state, folder, args);
  };
  std::string text;
  for (const auto& source : sources.diffs) {
    auto diff = diff_of({source});
    // Before the first commit the work is the index and what differs from it.
    if (!diff && source == "HEAD" && !git_stdout(state, folder, {"rev-parse", "--verify", "--quiet", "HEAD"})) {
      auto staged = diff_of({"--cached"});
      auto unstaged = diff_of({});
      if (staged && unstaged) diff = *staged + *unstaged;
    }
    if (!diff) {
      scan.unscanned.push_back(fill_text("git diff {} (git ไม่ได้ให้ diff)", "git diff {} (git gave no diff)", {source}));
      continue;
    }
    text += *diff;
  }
  if (sources.untracked == Untracked::skip) {
    add_findings(bridge::scan_diff_for_secrets(text));
    return scan;
  }
  // Names come NUL-separated and unquoted, as they are on disk, so a file with an unusual name is
  // not missed.
  auto listed = git_bytes(state, folder, {"ls-files", "-z", "--others", "--exclude-standard"});
  // The diffs are still scanned when the list fails, so their findings reach the refusal along
  // with the entry for the missing list.
  if (!listed) {
    scan.unscanned.push_back(
        tr("ไฟล์ที่ git ยังไม่ติดตาม (git ไม่ได้ให้รายชื่อ)", "the files git does not track (git gave no list)"));
    add_findings(bridge::scan_diff_for_secrets(text));
    return scan;
  }
  std::vector<std::string> names;
  for (auto& name : split(*listed, '\0'))
    if (!name.empty()) names.push_back(std::move(name));
  // The names alone show the files that do not belong in a repository (.env, keys).
  for (const auto& name : names)
    text += fill_positional("diff --git a/{} b/{0}\nnew file mode 100644\n+++ b/{0}\n", {to_valid_utf8(name)});
  add_findings(bridge::scan_diff_for_secrets(text));
  uint64_t budget = max_untracked_bytes;
  size_t read = 0;
  auto unscanned = [&](const std::string& name, std::string_view thai, std::string_view english) {
    scan.unscanned.push_back(name + " (" + tr(thai, english) + ")");
  };
  for (const auto& name : names) {
    // The raw name opens the file on disk, while the valid UTF-8 form is for reports. Findings
    // from the headers above carry the second form, so they must be compared with it.
    const std::string shown = to_valid_utf8(name);
    if (exempt && exempt(shown)) continue;
    auto whole = [&](const bridge::SecretFinding& f) { return f.file == shown && f.line == 0; };
    if (std::any_of(scan.findings.begin(), scan.findings.end(), whole)) continue;
    // Exempt files and files already refused were skipped above and do not count. The 10,000th
    // file counted is still read; the next one is listed as not scanned.
    if (read++ >= max_untracked_files) {
      unscanned(shown, past_budget.thai, past_budget.english);
      continue;
    }
    bridge::SecretStream stream(shown);
    switch (stream_file(folder / name, stream, budget)) {
      case FileRead::done:
        add_findings(stream.finish());
        break;
      case FileRead::unreadable:
        unscanned(shown, "อ่านไม่ได้", "could not be read");
        break;
      case FileRead::over_budget:
        // A file that grew past the budget was partly fed, and what was found in that part is
        // kept. The file is also listed as unscanned, because its remainder was not read.
        add_findings(stream.finish());
        unscanned(shown, past_budget.thai, past_budget.english);
        break;
    }
  }
  return scan;
}

// Findings come first, then what could not be read; a scan that passes gives an empty text. With
// 24 unscanned entries, 20 are listed and the last line says 4 more.
std::string gate_refusal(const GateScan& scan) {
  std::string text;
  if (!scan.findings.empty()) text = bridge::security_gate_refusal(scan.findings);
  if (scan.unscanned.empty()) return text;
  if (!text.empty()) text += "\n\n";
  text += tr("ด่านความปลอดภัยอ่านสิ่งเหล่านี้ได้ไม่ครบ จึงยังไม่ผ่าน:",
             "The security gate could not read all of these, so it does not pass:");
  for (size_t i = 0; i < scan.unscanned.size() && i < max_unscanned_listed; ++i) text += "\n- " + scan.unscanned[i];
  if (scan.unscanned.size() > max_unscanned_listed)
    text += "\n" + fill_text("- และอีก {} รายการ", "- and {} more",
                             {std::to_string(scan.unscanned.size() - max_unscanned_listed)});
  text += "\n" + tr("ย้ายออกจากโฟลเดอร์ ลบ หรือใส่ไว้ใน .gitignore แล้วตั้งสถานะใหม่",
                    "Move them out of the folder, delete them or list them in .gitignore, then set the status again");
  return text;
}

fs::path member_work_folder(const std::string& project_cwd, const config::Agent* member) {
  if (member && !trim_unicode(member->cwd).empty()) return fs::path(member->cwd);
  return fs::path(project_cwd);
}

// A link is judged by its form alone and is never fetched; anything else must be a relative path
// to a regular file under `root`. Without a root only links can be usable.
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
    // ".." is refused even where the path would end inside the project. Resolving both sides
    // afterwards catches what the text cannot show, such as a link in the project that leads out
    // of it.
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

// The line is returned as it stands, with its own leading and trailing blanks; trimming only
// decides whether it counts. "ok \n\n" gives "ok ".
std::string last_nonblank_line(std::string_view text) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!trim_unicode(*it).empty()) return *it;
  return "";
}

std::optional<std::string> security_gate_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                              uint32_t task) {
  if (!team.security_gate) return std::nullopt;
  return security_gate_for_member(state, team, review_member(state, team.id, caller, task), caller.id, task);
}

// A member that is not in the team has no folder of its own, so the project's folder is scanned.
// The event is logged only for a scan that does not pass, and its number adds unread entries to
// findings: 2 findings and 1 unread file give 3.
std::optional<std::string> security_gate_for_member(app::AppState& state, const config::Team& team,
                                                    const std::string& member_id, const std::string& agent,
                                                    uint32_t task) {
  if (!team.security_gate) return std::nullopt;
  const config::Agent* member = config::find_member(team.agents, member_id);
  fs::path folder = member_work_folder(team.cwd, member);
  std::optional<std::string> base;
  // An isolated member's work may already be committed, and a diff against HEAD does not show
  // that. With base "main" the added source is "main...HEAD": what HEAD changed since it parted
  // from main.
  if (member && member->isolated)
    if (auto project = app::project_folder(state, team.id)) base = runner::base_branch(state, fs::path(*project));
  GateSources sources{.diffs = {"HEAD"}};
  if (base) sources.diffs.push_back(*base + "...HEAD");
  const GateScan scan = scan_work_for_secrets(state, folder, sources);
  if (scan.passes()) return std::nullopt;
  std::string n = std::to_string(scan.count());
  runner::append_event(state, team.id, agent, "info",
                       replace_all(replace_all(tr("ด่านความปลอดภัยหยุดงาน {code} ไว้: พบ {n} จุด",
                                                  "The security gate stopped {code}: {n} found"),
                                               "{code}", task_code(task)),
                                   "{n}", n),
                       Json{{"security", scan.count()}});
  return gate_refusal(scan);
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
  // A command that ran out of time or could not be run is a failed verdict, not a missing one. No
  // verdict is given only for a blank command.
  if (!result) {
    std::string why = result.error().kind == RunFailure::timed_out
                          ? fill_text("การตรวจรันเกิน {} วินาที จึงถูกหยุด", "The checks ran past {} seconds and were ended",
                                      {std::to_string(checks_deadline_s)})
                          : result.error().message;
    return ChecksVerdict{false, why};
  }
  std::string output = result->stdout;
  // Standard error follows standard output, not interleaved as a terminal would show it. A line
  // feed is put between them only when needed: "ok" and "warn" give "ok\nwarn". The tail is taken
  // from the joined text, so long error output can push out all of standard output.
  if (!result->stderr.empty()) output += (output.empty() || output.ends_with('\n') ? "" : "\n") + result->stderr;
  return ChecksVerdict{result->exit_code == 0, tail_chars(to_valid_utf8(output), checks_tail)};
}

std::optional<ChecksVerdict> checks_step(app::AppState& state, const config::Team& team, const Caller& caller,
                                         uint32_t task) {
  // A blank command returns before the board is read. Otherwise the checks go through the state's
  // asks, not straight to the direct run above.
  if (trim_unicode(team.check_cmd).empty()) return std::nullopt;
  std::string member = review_member(state, team.id, caller, task);
  return asks_of(state).run_project_checks(state, team, member);
}

Result<uint32_t> apply_task_update_with_checks(app::AppState& state, const std::string& team, const Caller& caller,
                                               uint32_t task, const TaskFields& fields, Outcome outcome) {
  config::Team project;
  {
    auto config = facts_of(state).config.lock();
    const config::Team* t = config::find_team(config->teams, team);
    if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    project = *t;
  }
  StatusTable before;
  ReadyPairs ready;
  uint32_t count = 0;
  const auto saved = TRY(change_stored_board(state, team, [&](Board& board) -> Result<bool> {
    // The statuses are taken inside the change, from the very board it alters, so the comparison
    // made at handing out cannot include someone else's earlier change.
    before = status_table(board);
    uint64_t now = now_ms(state);
    ready = TRY(update_task(board, caller, project, task, fields, now));
    // The outcome is set after the update and in the same change, so status and checks are stored
    // together. A task with 2 earlier failures that fails again stores and returns 3; a pass
    // returns 0 and leaves the stored count alone.
    if (outcome != Outcome::none) {
      Task* t = find_task(board, task);
      t->checks = outcome == Outcome::passed ? "passed" : "failed";
      if (outcome == Outcome::failed) count = ++t->fails;
    }
    return true;
  }));
  // Reached only when the change was stored: an error in the update returns earlier, and no task
  // is handed out for it.
  hand_out_ready(state, team, *saved, before, ready);
  return count;
}

// Reads the board afresh, so it has to be called after the change is stored; before that the task
// would not yet show as done or in review. Only the first ready task assigned to the caller is
// named, and the text starts with a separator so it can follow another reply.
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
