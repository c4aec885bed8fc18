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
#include <stop_token>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::desk {

using app::AppState;

// The page's reports for page operations: the number of the operation now waiting and the text
// that answered it. Thread-safe; the desk owns one for the run.
class PageReports {
 public:
  // A new page operation: its number. Whatever was reported before is dropped.
  uint64_t begin();
  // The report for the operation now waiting, taken out; none while there is none.
  std::optional<std::string> take();
  // The page's report: kept when `n` is the number of the operation now waiting, else dropped.
  void report(std::string text, uint64_t n);

 private:
  struct Slot {
    uint64_t waiting = 0;
    std::optional<std::string> text;
  };
  Guarded<Slot> slot_;
};

// What the operations reach beyond this library. An empty operation answers "unknown op <op>",
// as the services behind it are not there. Waits and deadlines go by the state's clock.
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

  // Where the page's answers to page operations arrive (through the command selftest_report).
  std::shared_ptr<PageReports> reports = std::make_shared<PageReports>();
};

// MOLVANE_SELFTEST's value split at its first two vertical bars; none with fewer than two.
struct KickoffParts {
  std::string team;
  std::string agent;
  std::string text;
};
std::optional<KickoffParts> split_kickoff(std::string_view value);

// One line of the ops file (a parse failure gives null) → its result line {"op", "result"}. A stop
// ends the operation's waiting early (its result is then "stopped").
Json run_selftest_op(AppState& state, const SelftestServices& services, const Json& line, std::stop_token stop = {});

// Thread bodies: a second's wait first, then the owner's message, or the ops file line by line
// until its end or the stop.
void selftest_kickoff(AppState& state, const SelftestServices& services, const KickoffParts& parts,
                      std::stop_token stop = {});
void selftest_ops_runner(AppState& state, const SelftestServices& services, const std::filesystem::path& ops,
                         std::stop_token stop = {});

// The start-up step: the workers MOLVANE_SELFTEST and MOLVANE_SELFTEST_OPS ask for (values that are
// not valid text count as unset).
Result<void> start_selftest_hooks(AppState& state, const SelftestServices& services);

// The rows of selftest_report, which hands the page's report to `reports`.
std::vector<app::CommandRow> selftest_command_rows(std::shared_ptr<PageReports> reports);

// The script that runs `expression` in the page and reports its value as page operation `n`.
std::string selftest_page_script(std::string_view expression, uint64_t n);
// The expression of a "call": the command's answer, or "ERR " and the error.
std::string selftest_call_expression(const Json& cmd, const Json& args);

}  // namespace molvane::desk
