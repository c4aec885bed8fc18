/*
 * Runs command-line programs and git for the app and turns what they print into valid UTF-8 text.
 * Both runners start from the same base, with no input and the app's own search path, and go
 * through the launcher held in the state. One gives the user a readable result in every case,
 * failures included, while the other gives raw output or nothing. A separate helper only describes
 * a shell command and leaves starting it to the caller.
 */
#include "files/cli.hpp"

#include <fmt/format.h>

#include "app/facts.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/status.hpp"
#include "runner/workspace.hpp"

namespace molvane::files {

namespace {

// Every thread of the desk keeps output of its children off its own input.
RunOptions base_run(std::string_view program, const fs::path& folder, std::string_view path) {
  // With the null device as input, a program that reads an answer gets end of file at once.
  RunOptions run{.program = std::string(program), .cwd = folder, .stdin_from = StdinFrom::null_device};
  // An empty path adds no entry, so PATH is not overridden with nothing.
  if (!path.empty()) run.env.push_back({"PATH", std::string(path)});
  return run;
}

std::string decoded(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace

CliOutput run_cli(app::AppState& state, const fs::path& folder, std::string_view program,
                  const std::vector<std::string>& args, uint64_t limit_s, const CliBounds& bounds) {
  RunOptions run = base_run(program, folder, runner::cli_path(state));
  run.args = args;
  run.deadline_s = limit_s;
  run.max_output_bytes = bounds.max_output_bytes;
  run.stop = bounds.stop;
  add_tool_settings(run);
  auto result = facts_of(state).launcher->run(run);
  // These are runs without a result; a program that ran and exited with an error is handled
  // further down. Only a failed start and a timeout get wording of their own.
  if (!result) {
    const auto& e = result.error();
    if (e.kind == RunFailure::not_started)
      return {.ok = false,
              .output = not_thai() ? fmt::format("Could not run {}: {}", program, e.message)
                                   : fmt::format("เรียกใช้ {} ไม่ได้: {}", program, e.message)};
    if (e.kind == RunFailure::timed_out)
      return {.ok = false,
              .output = not_thai() ? fmt::format("Took longer than {} seconds (it may be waiting for a password — set "
                                                 "up GitHub access on this machine first)",
                                                 limit_s)
                                   : fmt::format("ใช้เวลานานเกิน {} วินาที (อาจกำลังรอรหัสผ่าน — ตั้งค่าการเข้าถึง GitHub "
                                                 "บนเครื่องนี้ก่อน)",
                                                 limit_s)};
    return {.ok = false, .output = e.message};
  }
  // Error output follows the whole of normal output, not in the order printed. Each is decoded
  // alone, so a character cut off at the end of one cannot merge with the start of the other.
  std::string text = decoded(result->stdout) + decoded(result->stderr);
  // A non-zero exit still hands over the text, which usually holds the reason.
  return {.ok = result->exit_code == 0, .output = trim_unicode(text), .cut = result->cut};
}

std::optional<std::string> git_output(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args) {
  // No working folder is set, as git gets it through -C. That and -c are global options and must
  // stand before the subcommand, so the caller's arguments are added after them.
  RunOptions run = base_run("git", {}, runner::cli_path(state));
  // The project's hooks, filters, external diffs and textconv are its programs: a read runs none.
  run.args = {"-C", folder.string(), "-c", "core.hooksPath=/dev/null"};
  // Hooks are off for every command, but only a read has its arguments changed and the filters
  // turned off; others pass as given.
  const bool read = runner::is_git_read(args);
  for (auto& a : read ? runner::without_project_programs(args) : args) run.args.push_back(std::move(a));
  if (read)
    for (auto& var : git_config_env(runner::git_filters_off(state, folder))) run.env.push_back(std::move(var));
  // A read-only question ends by itself; the bound only keeps a wedged git from holding a thread.
  run.deadline_s = 600;
  auto result = facts_of(state).launcher->run(run);
  // Any non-zero exit gives none, even where git uses it as an answer, as "diff --quiet" does with
  // 1. Success without output gives an empty string instead.
  if (!result || result->exit_code != 0) return std::nullopt;
  return decoded(result->stdout);
}

// The line is one argument, so /bin/sh does the splitting, quoting and pipes. The group of its own
// lets a signal reach the shell together with the children that stay in it.
SpawnOptions build_shell_command(std::string_view line) {
  return SpawnOptions{.program = "/bin/sh",
                      .args = {"-c", std::string(line)},
                      .stdin_from = Stdio::null_device,
                      .group = ProcessGroup::new_group};
}

}  // namespace molvane::files
