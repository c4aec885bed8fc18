#include "files/cli.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/status.hpp"

namespace molvane::files {

namespace {

// Every thread of the desk keeps output of its children off its own input.
RunOptions base_run(std::string_view program, const fs::path& folder, std::string_view path) {
  RunOptions run{.program = std::string(program), .cwd = folder, .stdin_from = StdinFrom::null_device};
  if (!path.empty()) run.env.push_back({"PATH", std::string(path)});
  return run;
}

std::string decoded(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace

CliOutput run_cli(app::AppState& state, const fs::path& folder, std::string_view program,
                  const std::vector<std::string>& args, uint64_t limit_s) {
  RunOptions run = base_run(program, folder, runner::cli_path(state));
  run.args = args;
  run.deadline_s = limit_s;
  add_tool_settings(run);
  auto result = state.launcher->run(run);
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
  std::string text = decoded(result->stdout) + decoded(result->stderr);
  return {.ok = result->exit_code == 0, .output = trim_unicode(text)};
}

std::optional<std::string> git_output(app::AppState& state, const fs::path& folder,
                                      const std::vector<std::string>& args) {
  RunOptions run = base_run("git", {}, runner::cli_path(state));
  run.args = {"-C", folder.string()};
  run.args.insert(run.args.end(), args.begin(), args.end());
  // A read-only question ends by itself; the bound only keeps a wedged git from holding a thread.
  run.deadline_s = 600;
  auto result = state.launcher->run(run);
  if (!result || result->exit_code != 0) return std::nullopt;
  return decoded(result->stdout);
}

SpawnOptions build_shell_command(std::string_view line) {
  return SpawnOptions{.program = "/bin/sh",
                      .args = {"-c", std::string(line)},
                      .stdin_from = Stdio::null_device,
                      .group = ProcessGroup::new_group};
}

CliOutput run_shell_command(app::AppState& state, std::string_view line, const fs::path& folder, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& extra, uint64_t limit_s) {
  SpawnOptions shell = build_shell_command(line);
  RunOptions run{.program = shell.program,
                 .args = shell.args,
                 .cwd = folder,
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = limit_s};
  run.env.push_back({"PATH", std::string(path)});
  run.env.push_back({"CI", "1"});
  for (const auto& [name, value] : extra) run.env.push_back({name, value});
  auto result = state.launcher->run(run);
  bool stopped = false;
  ProcessOutput out;
  if (!result) {
    auto& e = result.error();
    if (e.kind == RunFailure::not_started)
      return {.ok = false, .output = tr("เริ่มคำสั่งไม่ได้", "Could not start the command") + ": " + e.message};
    if (e.kind != RunFailure::timed_out) return {.ok = false, .output = e.message};
    stopped = true;
    out = std::move(e.partial);
  } else {
    out = std::move(*result);
  }
  std::string text = decoded(out.stdout);
  std::string err = decoded(out.stderr);
  if (!trim_unicode(err).empty()) text += "\n" + err;
  if (stopped)
    return {.ok = false,
            .output = text + "\n" + tr("(หยุดแล้ว: รันนานเกิน 20 นาที)", "(stopped: it ran longer than 20 minutes)")};
  return {.ok = out.exit_code == 0, .output = std::move(text)};
}

}  // namespace molvane::files
