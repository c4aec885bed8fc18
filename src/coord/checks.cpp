/*
 * Runs shell commands for a project and shapes their output for events and replies. serve_checks
 * refuses a project without a check command, then hands over to run_project_checks, which picks
 * the folder, times the run and logs an event before and after it. The command goes through
 * run_shell_command; its text is then stripped of terminal sequences and cut to its tail, in that
 * order, so that colour codes take no room in the kept part.
 */
#include "coord/checks.hpp"

#include "coord/ask.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/status.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

// Standard input is the null device, so a command that prompts reads end of file instead of
// waiting. A non-zero exit still returns what the command wrote; only a failed launch or a timeout
// replaces that text with a message.
CliOutput run_shell_command(app::AppState& state, const fs::path& folder, const std::string& command,
                            uint64_t deadline_s) {
  RunOptions run{.program = "/bin/sh",
                 .args = {"-c", command},
                 .cwd = folder,
                 .env = {{"CI", "1"}},
                 .stdin_from = StdinFrom::null_device,
                 .deadline_s = deadline_s};
  std::string path = runner::cli_path(state);
  if (!path.empty()) run.env.push_back({"PATH", path});
  auto result = facts_of(state).launcher->run(run);
  if (!result) {
    if (result.error().kind == RunFailure::timed_out)
      return {false, tr("(หยุดเพราะนานเกิน 20 นาที)", "(stopped: it ran longer than 20 minutes)")};
    return {false, tr("เริ่มคำสั่งไม่ได้", "Could not start the command") + ": " + result.error().message};
  }
  std::string text = result->stdout;
  if (!result->stderr.empty()) text += (text.empty() || text.ends_with('\n') ? "" : "\n") + result->stderr;
  return {result->exit_code == 0, to_valid_utf8(text)};
}

// For "\x1b[31mred" the scan passes "[31", stops at the letter m and resumes at "red". If the text
// ends inside such a sequence, the unfinished part is dropped.
std::string strip_terminal_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      if (j >= text.size()) break;
      i = j + 1;
      continue;
    }
    // Only the escape goes; a second escape starts a sequence of its own.
    ++i;
  }
  return out;
}

std::string tail_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them. With
  // two 3-byte characters and a limit of 4, from starts at 2, moves to 3, and the second character
  // is kept whole. The "…" comes on top of the limit.
  size_t from = text.size() - max_bytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "…" + std::string(text.substr(from));
}

CheckResult run_project_checks(app::AppState& state, const config::Team& team, const std::string& member) {
  std::string command = trim_unicode(team.check_cmd);
  if (command.empty()) return {true, ""};
  const config::Agent* agent = config::find_member(team.agents, member);
  // A member's own folder wins over the project's; an unknown member or a blank folder falls back
  // to team.cwd.
  fs::path folder = agent && !trim_unicode(agent->cwd).empty() ? fs::path(agent->cwd) : fs::path(team.cwd);
  runner::append_event(state, team.id, member, "info",
                       tr("กำลังรันผลตรวจของโปรเจกต์:", "Running the project's checks:") + " `" + command + "`",
                       Json{{"checks", "running"}});
  int64_t started = facts_of(state).clock->monotonic_ms();
  CliOutput run = run_shell_command(state, folder, command);
  int64_t seconds = std::max<int64_t>(0, (facts_of(state).clock->monotonic_ms() - started) / 1000);
  std::string output = tail_bytes(strip_terminal_codes(run.text), 6000);
  std::string text =
      not_thai()
          ? fill_positional("Checks {} ({}, {} s)", {run.ok ? "passed" : "failed", command, std::to_string(seconds)})
          : fill_positional("ผลตรวจ{} ({}, {} วินาที)", {run.ok ? "ผ่าน" : "ไม่ผ่าน", command, std::to_string(seconds)});
  // The event holds at most the first 3000 characters of the kept tail, while the caller gets the
  // whole tail.
  runner::append_event(state, team.id, member, "info", text,
                       Json{{"checks", run.ok ? "passed" : "failed"}, {"output", cut_chars(output, 3000)}});
  return {run.ok, output};
}

// Checks that fail are not an error here: the reply succeeds and carries FAILED with the output.
// An error means that the project or its check command is missing.
Result<std::string> serve_checks(app::AppState& state, const std::string& team, const std::string& agent) {
  auto project = team_copy(state, team);
  if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  std::string command = trim_unicode(project->check_cmd);
  if (command.empty())
    return fail(tr("โปรเจกต์นี้ยังไม่ได้ตั้งคำสั่งตรวจ (เจ้าของตั้งได้ที่ ตั้งค่าโปรเจกต์ → คำสั่งตรวจงาน) รันเทสที่มีเองไปก่อน",
                   "This project has no check command yet (the owner sets it in Project settings → Check command). "
                   "Run the tests you have yourself for now."));
  CheckResult result = run_project_checks(state, *project, agent);
  std::string head =
      not_thai() ? fill_positional("The project's checks (`{}`) {}.", {command, result.passed ? "passed" : "FAILED"})
                 : fill_positional("ผลตรวจของโปรเจกต์ (`{}`) {}", {command, result.passed ? "ผ่าน" : "ไม่ผ่าน"});
  std::string text = head + "\n\n" + result.output;
  if (!result.passed)
    text += "\n\n" + tr("(เมื่อแก้จนผ่านแล้ว ถ้าสาเหตุเป็นสิ่งที่ทีมน่าจะพลาดซ้ำ จดเป็นบทเรียนด้วย crew → knowledge, kind \"lesson\")",
                        "(Once it passes, if the cause is something the team could get wrong again, write it as a "
                        "lesson with crew → knowledge, kind \"lesson\".)");
  return text;
}

}  // namespace molvane::coord
