#pragma once
// Self-test mode: a script drives the running desk from outside. MOLVANE_SELFTEST sends one owner
// message a second after start; MOLVANE_SELFTEST_OPS names a file of operations, one JSON object a
// line, whose results go one JSON line each to the file's path + ".out", ending with {"op":"done"}.
// A page script reports its value back through the command selftest_report.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desk {

using app::AppState;

// What the operations reach beyond this library. An empty operation answers "unknown op <op>",
// as the services behind it are not there.
struct SelftestServices {
  // The owner's message to a member, as the kickoff and "send" give it.
  std::function<void(AppState&, const std::string& team, const std::string& agent, const std::string& text)> send;
  // Evaluates a script in the main window's page; `done` gets its value or the error, on any thread.
  // Empty when the desk has no shell; `has_main_window` tells whether the window "main" exists.
  std::function<bool()> has_main_window;
  std::function<void(std::string script, std::function<void(Result<Json>)> done)> eval_in_main;

  std::function<Json(AppState&)> accounts;
  std::function<Json(AppState&, const std::string& team)> changes;
  std::function<Result<std::string>(AppState&, const std::string& team, const std::string& path)> diff;
  std::function<Result<Json>(AppState&, const std::string& team, const std::string& path)> read_file;
  std::function<Json(AppState&)> runs;
  std::function<Result<void>(AppState&, const std::string& team)> run_start;
  std::function<Json(AppState&, const std::string& team)> run_log;
  std::function<void(AppState&, const std::string& team)> run_stop;
  std::function<void(AppState&, const std::string& provider)> clear_limit;

  // Sleeps and deadlines; the system clock when none.
  Clock* clock = nullptr;
};

// MOLVANE_SELFTEST's value split at its first two vertical bars; none with fewer than two.
struct KickoffParts {
  std::string team;
  std::string agent;
  std::string text;
};
std::optional<KickoffParts> split_kickoff(std::string_view value);

// One line of the ops file (a parse failure gives null) → its result line {"op", "result"}.
Json run_selftest_op(AppState& state, const SelftestServices& services, const Json& line);

// Thread bodies.
void selftest_kickoff(std::shared_ptr<AppState> state, SelftestServices services, KickoffParts parts);
void selftest_ops_runner(std::shared_ptr<AppState> state, SelftestServices services, std::filesystem::path ops);

// The start-up step: the threads MOLVANE_SELFTEST and MOLVANE_SELFTEST_OPS ask for (values that are
// not valid text count as unset).
void start_selftest_hooks(const std::shared_ptr<AppState>& state, const SelftestServices& services);

// The page's report: kept when `n` is the number of the page operation now waiting, else dropped.
void selftest_report(std::string text, uint64_t n);
// Registers selftest_report. Harmless to repeat.
void register_selftest_commands();

// The script that runs `expression` in the page and reports its value as page operation `n`.
std::string selftest_page_script(std::string_view expression, uint64_t n);
// The expression of a "call": the command's answer, or "ERR " and the error.
std::string selftest_call_expression(const Json& cmd, const Json& args);

}  // namespace molvane::desk
