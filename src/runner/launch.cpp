/*
 * Starts the agent program for a member's turn and records it in the member's run. start_agent
 * completes the environment, spawns the child with pipes, retries while the system is short of
 * resources, and then, under the runs lock, either records the pid or finds that a stop was asked
 * and ends the child. Only after that does it write the first input and decide what becomes of
 * stdin. The run's stop flag is the meeting point with other threads, read both between attempts
 * and after the spawn. missing_program answers beforehand whether the configured program can be
 * found.
 */
#include "runner/launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "agents/backend.hpp"
#include "app/facts.hpp"
#include "bridge/bridge.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/status.hpp"

namespace molvane::runner {

using app::AppState;
namespace fs = std::filesystem;

std::string agent_token(std::string_view bridge_token, std::string_view team, std::string_view member) {
  return bridge::member_token(bridge_token, team, member);
}

// The variables tell the child which port, team and member it speaks for, with a token derived for
// that member. MOLVANE_MEMBER is "1" for one that may not act as boss and "0" for one that may.
EnvPairs crew_env(AppState& state, const config::Team& team, const config::Agent& member) {
  uint16_t port = facts_of(state).bridge_port.copy();
  bool boss_is_other = !config::may_act_as_boss(team, member.id);
  return {
      {"MOLVANE_PORT", std::to_string(port)},
      {"MOLVANE_TOKEN", agent_token(facts_of(state).bridge_token, team.id, member.id)},
      {"MOLVANE_TEAM", team.id},
      {"MOLVANE_AGENT", member.id},
      {"MOLVANE_V", "21"},
      {"MOLVANE_LANG", current_lang()},
      {"MOLVANE_MEMBER", boss_is_other ? "1" : "0"},
  };
}

// Takes the configuration lock itself and saves after releasing it, so call it without that lock.
// A member no longer in the configuration changes nothing and saves nothing.
void note_forked_session(AppState& state, std::string_view team, std::string_view member, std::string_view session_id) {
  {
    auto cfg = facts_of(state).config.lock();
    config::Team* t = config::find_team(cfg->teams, team);
    config::Agent* a = t ? config::find_member(t->agents, member) : nullptr;
    if (!a) return;
    a->fork_next = false;
    // Only the newest entry is compared, so the same session noted twice in a row is kept once.
    if (!session_id.empty() && (a->forked.empty() || a->forked.back() != session_id)) {
      a->forked.emplace_back(session_id);
      // Keeps the five newest: a sixth entry drops the one at the front.
      if (a->forked.size() > 5) a->forked.erase(a->forked.begin(), a->forked.end() - 5);
    }
  }
  app::persist_config(state);
}

// ---- the common steps ---------------------------------------------------------------------------

namespace {

// Waits between starts refused for a passing shortage: doubling from the first to the longest,
// given up after about ten seconds in all, when the batch goes back to the queue for a later turn.
constexpr int64_t shortage_first_wait_ms = 50;
constexpr int64_t shortage_longest_wait_ms = 2000;
// Checked before each wait, so the total can pass it: six waits from 50 to 1600 make 3150 ms,
// three of 2000 make 9150, and one more is still allowed, ending at 11150 after ten retries.
constexpr int64_t shortage_give_up_ms = 10'000;

// Holds the lock only for the look, so the owner's stop can be set between attempts. A member with
// no run counts as not stopped.
bool stop_asked(AppState& state, const LaunchInput& in) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(in.team.id, in.member.id));
  return it != runs->end() && it->second.stop;
}

std::string start_failure_text(const std::string& program, const std::string& error) {
  std::string text = not_thai() ? "Could not start {}: {} (the path can be set in Settings)"
                                : "เปิด {} ไม่ได้: {} (ตั้งค่า path ได้ที่หน้า ตั้งค่า)";
  size_t at = text.find("{}");
  text.replace(at, 2, program);
  // Searches from behind the inserted name, so a "{}" within the program's own name is not taken
  // for the second hole.
  at = text.find("{}", at + program.size());
  text.replace(at, 2, error);
  return text;
}

// The regular file test is needed because a directory can pass the execute test too. With the
// error code a missing path gives false instead of throwing.
bool is_program_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// No value means the program was found or the provider has no path setting here; otherwise the
// result is the name to show the owner.
std::optional<std::string> missing_program(AppState& state, config::Provider provider,
                                           const config::Settings& settings) {
  const std::string* setting = provider == config::Provider::claude     ? &settings.claude_path
                               : provider == config::Provider::codex    ? &settings.codex_path
                               : provider == config::Provider::gemini   ? &settings.gemini_path
                               : provider == config::Provider::opencode ? &settings.opencode_path
                                                                        : nullptr;
  if (!setting) return std::nullopt;
  const std::string program = trim_unicode(*setting);
  if (program.empty()) return std::string(config::provider_word(provider));
  // A name with a slash is checked as a path. A bare name is searched on the same cli_path that
  // start_agent gives the child, so the two agree on what can be found.
  if (program.find('/') != std::string::npos) {
    if (is_program_file(program)) return std::nullopt;
  } else if (find_program(program, environment_with({{"PATH", cli_path(state)}}))) {
    return std::nullopt;
  }
  return program;
}

std::string missing_program_text(const std::string& program) {
  // A path comes from the owner's setting, so its message points to Settings; a bare name is
  // reported as not installed.
  if (program.find('/') != std::string::npos) return start_failure_text(program, std::strerror(ENOENT));
  return fill_positional(tr("ยังไม่ได้ติดตั้ง {}", "{} is not installed"), {program});
}

Result<Launched> start_agent(AppState& state, const LaunchInput& in, AgentCommand command) {
  const agents::AgentBackend& backend = agents::backend_for(in.member.provider);
  SpawnOptions spawn{.program = command.program, .args = command.args, .cwd = fs::path(in.cwd), .env = command.env};
  if (!in.account.empty()) {
    // An account id that the settings do not hold adds no home variable, and the start goes on
    // without one.
    auto acc = std::find_if(in.settings.accounts.begin(), in.settings.accounts.end(),
                            [&](const config::Account& a) { return a.id == in.account; });
    if (acc != in.settings.accounts.end()) {
      std::error_code ec;
      fs::create_directories(fs::path(acc->home), ec);
      spawn.env.push_back({std::string(backend.account_home_variable()), acc->home});
    }
  }
  // Must be the last entry added before the codex_turn step, which reads the path from the back of
  // the list.
  spawn.env.push_back({"PATH", cli_path(state)});
  if (command.codex_turn) {
    command.codex_turn->path = *spawn.env.back().value;
    // Runs after the account's home was added, so the turn command gets the same CODEX_HOME as the
    // child.
    for (const auto& var : spawn.env)
      if (var.name == "CODEX_HOME" && var.value) command.codex_turn->env.emplace_back(var.name, *var.value);
  }
  spawn.env.push_back({"CLAUDECODE", std::nullopt});
  spawn.env.push_back({"CLAUDE_CODE_ENTRYPOINT", std::nullopt});
  spawn.stdin_from = Stdio::pipe;
  spawn.stdout_to = Stdio::pipe;
  spawn.stderr_to = Stdio::pipe;
  spawn.group = ProcessGroup::new_group;

  auto child = facts_of(state).launcher->spawn(spawn);
  // Out of descriptors (or processes, or memory) is a shortage that passes as other children end,
  // not a wrong path: wait and try again (the member's own thread waits, nothing shared), unless
  // the owner stops the member.
  for (int64_t wait_ms = shortage_first_wait_ms, waited = 0;
       !child && is_passing_shortage(child.error()) && waited < shortage_give_up_ms && !stop_asked(state, in);
       waited += wait_ms, wait_ms = std::min(wait_ms * 2, shortage_longest_wait_ms)) {
    facts_of(state).clock->wait_ms(wait_ms, {});
    child = facts_of(state).launcher->spawn(spawn);
  }
  // A shortage that outlasted the retries gets a message without the hint about the path, since
  // the path is not the cause.
  if (!child && is_passing_shortage(child.error()))
    return fail(
        fill_positional(tr("เปิด {} ไม่ได้: {}", "Could not start {}: {}"), {command.program_setting, child.error()}));
  if (!child) return fail(start_failure_text(command.program_setting, child.error()));
  bool stop = false;
  {
    // Reading the stop flag and recording the pid under one lock leaves no gap: a stop set earlier
    // is seen here, and one set later finds the pid in the run.
    auto runs = state_of(state).runs.lock();
    auto& run = (*runs)[member_key(in.team.id, in.member.id)];
    stop = run.stop;
    if (!stop) {
      run.pid = static_cast<uint32_t>(child->pid());
      run.codex_turn = std::move(command.codex_turn);
    }
  }
  if (stop) {
    kill_process_tree(child->pid());
    child->kill_and_reap();
    return fail(tr("หยุดตามคำสั่งเจ้าของ", "Stopped at the owner's request"));
  }

  Launched out{std::move(*child), nullptr};
  out.input = std::make_shared<agents::SharedStdin>(std::move(out.child.stdin_pipe));
  // Quietly: a program that no longer reads its input has ended, and its end is what the turn reports.
  (void)out.input->write(command.first_input);
  // Three outcomes: kept in the table, where others can find it by member key; left open for the
  // holder of the returned Launched; or closed, so that the program reads the end of its input.
  if (command.keep_stdin) {
    auto table = state_of(state).live_stdin.lock();
    (*table)[member_key(in.team.id, in.member.id)] = out.input;
  } else if (!command.stdin_for_turn) {
    out.input->close();
  }
  // Done only once the child is running, so a failed start leaves fork_next set for the next try.
  if (in.resume && in.member.fork_next && backend.forks_sessions())
    note_forked_session(state, in.team.id, in.member.id, in.member.session_id);
  return out;
}

// Gives a copy, so the caller needs no lock to use it. The running test keeps a command left from
// an ended turn from being returned.
std::optional<CodexTurnCommand> running_codex_turn(AppState& state, std::string_view team, std::string_view member) {
  auto runs = state_of(state).runs.lock();
  auto it = runs->find(member_key(team, member));
  if (it == runs->end() || !it->second.running) return std::nullopt;
  return it->second.codex_turn;
}

}  // namespace molvane::runner
