/*
 * Runs a project's saved command through the shell and keeps its output for the page and the
 * agents. start_preview_run kills the team's earlier run, spawns the command, enters it in
 * preview_runs and hands process and pipe to preview_reader on a worker thread. The reader cuts
 * the bytes into cleaned lines and, once the run is over, stores them in last_run_lines and
 * removes the entry. Stopping a run just kills its process tree; the reader then notices the end
 * and tidies up. The line buffer is shared by the entry and the reader under its own lock.
 */
#include "files/preview.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "coord/checks.hpp"
#include "core/text.hpp"
#include "files/cli.hpp"
#include "files/state.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "runner/status.hpp"

namespace molvane::files {

namespace {

using Lines = Guarded<std::deque<std::string>>;

constexpr size_t log_tail_lines = 120;
constexpr size_t log_tail_chars = 9000;
// After the interpreter ended, a grandchild that still holds the pipe is given this long.
constexpr int64_t grace_after_exit_ms = 2000;

// One thread at a time pushes a run's lines (the starter its "$ command" line before the reader
// starts, then the reader), so the page gets them in their order with the emit outside the lock.
void push_run_line(app::AppState& state, const std::string& team, Lines& lines, std::string line) {
  {
    // Room is made before the push, so a buffer at 600 lines loses its oldest and holds 600 again.
    auto q = lines.lock();
    while (q->size() >= max_run_lines) q->pop_front();
    q->push_back(line);
  }
  app::emit(state, "runlog", Json{{"team", team}, {"line", std::move(line)}});
}

void emit_runs(app::AppState& state) { app::emit(state, "runs", preview_runs_json(state)); }

// Everything the reader needs after start_preview_run has returned. `pid` is kept apart from
// `child` so the reader can tell its own entry in preview_runs from that of a later run.
struct ReaderJob {
  std::string team;
  std::string cmd;
  uint32_t pid;
  std::shared_ptr<Lines> lines;
  std::shared_ptr<ChildProcess> child;
  UniqueFd out;
};

// Reads until the pipe closes, poll or read fails, or the grace period after the process's exit
// runs out. Then it writes the end line, saves the output and removes the entry, in that order.
void preview_reader(app::AppState& state, ReaderJob& job, std::stop_token stop) {
  std::string pending;
  char buf[8192];
  std::optional<uint32_t> code;
  bool wait_failed = false;
  // Negative means no deadline yet; it is set once, when the exit is seen or try_wait fails.
  int64_t give_up_at = -1;
  for (;;) {
    // No break here: the kill leads to the pipe closing or the exit being seen, so the remaining
    // output and the end line still go through the usual path.
    if (stop.stop_requested()) job.child->kill_and_reap();
    pollfd p{job.out.get(), POLLIN, 0};
    // The 200 ms limit lets a silent run still notice a stop request, the process's exit and the
    // grace deadline.
    int ready = ::poll(&p, 1, 200);
    if (ready > 0) {
      ssize_t n = ::read(job.out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t at;
      // A read can end mid-line: after "a\nb" the line "a" is pushed and "b" waits in `pending`
      // for the rest.
      while ((at = pending.find('\n')) != std::string::npos) {
        push_run_line(state, job.team, *job.lines, clean_run_line(std::string_view(pending).substr(0, at + 1)));
        pending.erase(0, at + 1);
      }
      // The exit check below is reached only in a round that read nothing, so output already
      // waiting in the pipe is taken first.
      continue;
    }
    if (ready < 0 && errno != EINTR) break;
    if (!code && !wait_failed) {
      auto w = job.child->try_wait();
      if (!w)
        wait_failed = true;
      else if (*w)
        code = **w;
      if (code || wait_failed) give_up_at = monotonic_ms() + grace_after_exit_ms;
    }
    if (give_up_at >= 0 && monotonic_ms() >= give_up_at) break;
  }
  // Last output that came without a line end.
  if (!pending.empty()) push_run_line(state, job.team, *job.lines, clean_run_line(pending));
  // The pipe can close while the process is still alive, so its exit code has to be waited for
  // here. If no code could be had, the end line shows empty brackets.
  if (!code && !wait_failed) {
    auto w = job.child->wait();
    if (w) code = *w;
  }
  std::string status = code ? exit_status_text(*code) : std::string();
  push_run_line(state, job.team, *job.lines,
                "\u2014 " + tr("โปรเซสจบแล้ว", "Process ended") + " (" + status + ") \u2014");
  {
    // Saved before the entry is erased, so the lines of a finished run are already here when
    // preview_runs stops naming the team.
    auto last = state_of(state).last_run_lines.lock();
    auto q = job.lines->lock();
    (*last)[job.team] = std::vector<std::string>(q->begin(), q->end());
  }
  {
    auto runs = state_of(state).preview_runs.lock();
    auto it = runs->find(job.team);
    // A restart may have put a new run under the same team while this reader was finishing; the
    // pid check leaves that entry alone.
    if (it != runs->end() && it->second.pid == job.pid) runs->erase(it);
  }
  emit_runs(state);
}

}  // namespace

std::string clean_run_line(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // Repaired first: broken bytes on both sides of a removed sequence must not join into a character.
  return coord::strip_terminal_codes(to_valid_utf8(raw));
}

std::string exit_status_text(uint32_t code) {
  // For example 1 gives "exit code: 1" and 0x80000005 gives "exit code: 0x80000005".
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

Json preview_runs_json(app::AppState& state) {
  Json out = Json::object();
  auto runs = state_of(state).preview_runs.lock();
  for (const auto& [team, run] : *runs) out[team] = Json{{"pid", run.pid.value_or(0)}, {"cmd", run.cmd}};
  return out;
}

Result<void> start_preview_run(app::AppState& state, std::string_view team, std::optional<std::string> expected) {
  // Command and folder are copied out inside the config access, so nothing below points into the
  // config. A command of nothing but whitespace trims to empty and counts as not set.
  std::optional<std::pair<std::string, std::string>> found = facts_of(state).config.with([&](config::Config& c) {
    const auto* t = config::find_team(c.teams, team);
    return t ? std::optional(std::pair(trim_unicode(t->run_cmd), t->cwd)) : std::nullopt;
  });
  if (!found) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  auto [cmd, cwd] = std::move(*found);
  if (cmd.empty()) return fail(tr("โปรเจกต์นี้ยังไม่ได้ตั้งคำสั่งรัน", "No run command has been set for this project yet"));
  // Both sides are trimmed the same way, since serve_run passes the command it trimmed and showed
  // for approval.
  if (expected && *expected != cmd)
    return fail(tr("คำสั่งรันถูกเปลี่ยนระหว่างรออนุมัติ เรียก run_preview อีกครั้งเพื่อขออนุมัติคำสั่งใหม่",
                   "The run command was changed while waiting for approval. Call run_preview again to ask about "
                   "the new command."));
  // The earlier run's reader is not waited for; it may still be finishing after the new entry is
  // in place.
  stop_preview_run(state, team);

  // The whole line's error output joins its output: a trailing "2>&1" would catch only the last
  // command of a list such as "a; b".
  SpawnOptions spawn = build_shell_command("exec 2>&1\n" + cmd);
  spawn.cwd = cwd;
  spawn.env = {{"PATH", runner::cli_path(state)}, {"FORCE_COLOR", "0"}};
  spawn.stdout_to = Stdio::pipe;
  // Holds just until the shell runs the "exec 2>&1" line, which sends errors into the output pipe.
  spawn.stderr_to = Stdio::null_device;
  auto started = facts_of(state).launcher->spawn(spawn);
  if (!started) return fail(tr("รันไม่ได้:", "Could not run it:") + " " + started.error());

  ReaderJob job;
  job.team = std::string(team);
  job.cmd = cmd;
  // Pid and pipe are taken out before `*started` is moved into the shared ChildProcess.
  job.pid = static_cast<uint32_t>(started->pid());
  job.out = std::move(started->stdout_pipe);
  job.child = std::make_shared<ChildProcess>(std::move(*started));
  job.lines = std::make_shared<Lines>();
  {
    // Entered before the reader starts, so the reader finds the entry to remove even when the
    // command ends at once.
    auto runs = state_of(state).preview_runs.lock();
    (*runs)[job.team] = PreviewRun{.cmd = cmd, .pid = job.pid, .output = job.lines};
  }
  emit_runs(state);
  // Here rather than on the reader, so that the log holds the command as soon as the start answers.
  push_run_line(state, job.team, *job.lines, "$ " + job.cmd);
  // Shared rather than moved into the thread, because the failure path below still needs the child
  // and the team name.
  auto shared_job = std::make_shared<ReaderJob>(std::move(job));
  auto* s = &state;
  auto began = workers_of(state).start(
      "preview " + shared_job->team, [s, shared_job](std::stop_token stop) { preview_reader(*s, *shared_job, stop); });
  if (!began) {
    // Nobody would read it: end it now rather than leave an entry that never clears.
    shared_job->child->kill_and_reap();
    state_of(state).preview_runs.lock()->erase(shared_job->team);
    emit_runs(state);
    return fail(began.error());
  }
  return ok();
}

// Does nothing for a team without a run. The entry stays until the reader removes it, so the run
// can still show as running right after this returns.
void stop_preview_run(app::AppState& state, std::string_view team) {
  std::optional<uint32_t> pid;
  {
    auto runs = state_of(state).preview_runs.lock();
    auto it = runs->find(std::string(team));
    if (it != runs->end()) pid = it->second.pid;
  }
  if (pid) kill_process_tree(static_cast<pid_t>(*pid));
}

void stop_all_preview_runs(app::AppState& state) {
  // Names are collected first because stop_preview_run takes the preview_runs lock itself.
  std::vector<std::string> teams;
  {
    auto runs = state_of(state).preview_runs.lock();
    for (const auto& [team, run] : *runs) teams.push_back(team);
  }
  for (const auto& team : teams) stop_preview_run(state, team);
}

std::vector<std::string> preview_run_output(app::AppState& state, std::string_view team) {
  auto runs = state_of(state).preview_runs.lock();
  auto it = runs->find(std::string(team));
  if (it == runs->end() || !it->second.output) return {};
  auto q = it->second.output->lock();
  return std::vector<std::string>(q->begin(), q->end());
}

std::string serve_runlog(app::AppState& state, std::string_view team) {
  // The lock is a temporary that ends with this statement, which it must, as preview_run_output
  // locks preview_runs again.
  bool running = state_of(state).preview_runs.lock()->contains(std::string(team));
  std::vector<std::string> lines;
  if (running) {
    lines = preview_run_output(state, team);
  } else {
    auto last = state_of(state).last_run_lines.lock();
    if (auto it = last->find(std::string(team)); it != last->end()) lines = it->second;
  }
  if (lines.empty())
    return tr("โปรเจกต์นี้ยังไม่เคยรันจากแอป (ใช้ run_preview)",
              "This project has not been run from the app yet (use run_preview).");
  // With 600 lines this starts at index 480 and keeps the last 120; with 50 it starts at 0.
  size_t from = lines.size() > log_tail_lines ? lines.size() - log_tail_lines : 0;
  std::string text =
      join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
  text = cut_chars(text, log_tail_chars);
  std::string state_word =
      running ? tr("กำลังรัน", "running") : tr("ไม่ได้รันอยู่ (ผลของการรันครั้งล่าสุด)", "not running (output of the last run)");
  return "[" + state_word + "]\n" + text;
}

Result<std::string> serve_run(app::AppState& state, std::string_view team, std::string_view agent,
                              std::stop_token hang_up) {
  std::optional<std::pair<std::string, std::string>> found = facts_of(state).config.with([&](config::Config& c) {
    const auto* t = config::find_team(c.teams, team);
    return t ? std::optional(std::pair(trim_unicode(t->run_cmd), t->preview_url)) : std::nullopt;
  });
  if (!found) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  auto [cmd, url] = std::move(*found);
  if (cmd.empty())
    return fail(
        tr("ยังไม่มีคำสั่งรัน เรียก set_preview พร้อมคำสั่งก่อน", "No run command yet. Call set_preview with a command first."));
  // Blocks until there is an answer; the command shown is the one read above.
  runner::ApprovalAnswer decision =
      runner::ask_approval(state, team, agent, "run_preview", Json{{"command", cmd}}, hang_up);
  if (!decision.allowed)
    return fail(!decision.note.empty() ? decision.note : tr("เจ้าของไม่อนุญาตให้รัน", "The owner did not allow the run"));
  // Passing `cmd` as `expected` ties the approval to this exact text: a command edited while the
  // question was open is refused instead of run.
  TRY(start_preview_run(state, team, cmd));
  // The first output is there by then.
  facts_of(state).clock->wait_ms(5000, workers_of(state).stop_token());
  std::string url_part = url.empty() ? std::string() : " \u00b7 " + url;
  return tr("เริ่มแล้ว:", "Started:") + " `" + cmd + "`" + url_part + "\n\n" + serve_runlog(state, team);
}

}  // namespace molvane::files
