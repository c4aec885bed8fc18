/*
 * Runs scripted operations against the live desk and writes down what each gave.
 * start_selftest_hooks starts up to two workers from the environment; the ops worker feeds its
 * file line by line through run_selftest_op to run_op, which picks the operation by name. Page
 * operations take a longer way: page_op draws a number from PageReports, evaluates a script
 * carrying it, and polls until the page's selftest_report command brings back a text with the same
 * number. PageReports has room for one waiting operation, so page operations must run one after
 * another. Waits use the state's clock and end early on a stop.
 */
#include "desk/selftest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "bridge/bridge.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "frame/paths.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"

namespace molvane::desk {

using namespace app;

namespace {

// Negative, fractional and quoted numbers count as absent, so the callers fall back to their
// defaults instead of failing.
std::optional<uint64_t> unsigned_of(const Json& line, std::string_view key) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

Json one_key_object(std::string_view key, Json value) {
  Json o = Json::object();
  o[std::string(key)] = std::move(value);
  return o;
}

// Whether a queued message keeps a member busy, or only a running turn.
enum class Drain { running_only, queue_too };

// Polls the members' runs until none of the team's is busy. The first 1.5 seconds pass before the
// first look, so a turn that begins in that time is still seen; they count towards the timeout.
// With timeout_s 0 there is exactly one look, which gives "idle" or "timeout".
Json wait_idle(AppState& state, const std::string& team, uint64_t timeout_s, Drain drain, std::stop_token stop) {
  Clock& clock = *facts_of(state).clock;
  // The cap of 2^40 seconds keeps the product, about 1.1e15 ms, well inside int64_t.
  int64_t deadline = clock.now_ms() + static_cast<int64_t>(std::min<uint64_t>(timeout_s, 1ull << 40) * 1000);
  if (!clock.wait_ms(1500, stop)) return "stopped";
  // The slash keeps team "a" from matching the runs of a team "ab".
  std::string prefix = team + "/";
  for (;;) {
    bool busy = false;
    {
      // The lock lives in this inner block only, so the runs are free again during the half-second
      // wait below.
      auto runs = runner::state_of(state).runs.lock();
      for (const auto& [key, run] : *runs)
        if (starts_with(key, prefix) && (run.running || (drain == Drain::queue_too && !run.queue.empty()))) busy = true;
    }
    if (!busy) return "idle";
    // Checked after the busy test: a team found idle past the deadline still answers "idle".
    if (clock.now_ms() > deadline) return "timeout";
    if (!clock.wait_ms(500, stop)) return "stopped";
  }
}

// Changes one member in the configuration held in memory; nothing here saves it. An unknown team
// or agent leaves everything as it was, and a provider word that cannot be read becomes claude.
void set_provider(AppState& state, const std::string& team, const std::string& agent, const Json& line) {
  auto word = parse_ai(json_str(line, "provider"));
  auto provider = word ? config::provider_from_word(*word) : std::nullopt;
  auto config = facts_of(state).config.lock();
  for (auto& t : config->teams) {
    if (t.id != team) continue;
    for (auto& a : t.agents) {
      if (a.id != agent) continue;
      a.provider = provider.value_or(config::Provider::claude);
      a.model = json_str(line, "model");
      a.permission = json_str(line, "permission");
      // The session is dropped even when the provider stays the same, so the member no longer
      // carries the old session's id or account.
      a.session_id.clear();
      a.session_account.clear();
      return;
    }
  }
}

Json page_op(AppState& state, const SelftestServices& services, const std::string& expression, const Json& line,
             std::stop_token stop) {
  // Taken before the window check, so an earlier operation's report is dropped even when this one
  // ends with "no window".
  uint64_t n = services.reports->begin();
  if (!services.eval_in_main || !services.has_main_window || !services.has_main_window()) return "no window";

  // A failed evaluation arrives through `done`, possibly later; the waiting below watches for it.
  struct Outcome {
    Mutex mutex;
    std::optional<std::string> error GUARDED_BY(mutex);
  };
  // Shared with the callback, which may run after this function has given up and returned; a local
  // variable would be gone by then.
  auto outcome = std::make_shared<Outcome>();
  services.eval_in_main(selftest_page_script(expression, n), [outcome](Result<Json> r) {
    // Success is ignored here because the value itself comes through the reports.
    if (r) return;
    MutexLock g(outcome->mutex);
    outcome->error = r.error();
  });

  auto wait_s = unsigned_of(line, "wait_s");
  // Ten polls of 100 ms make a second: wait_s 5 gives 50 polls, none given means 80, or about 8
  // seconds, and 0 gives up at once.
  uint64_t polls = wait_s ? std::min<uint64_t>(*wait_s, 1ull << 40) * 10 : 80;
  for (uint64_t i = 1; i <= polls; ++i) {
    // Looked at before the error, so a report that has arrived wins over a failed evaluation.
    if (auto text = services.reports->take()) return *text;
    {
      MutexLock g(outcome->mutex);
      if (outcome->error) return "eval failed: " + *outcome->error;
    }
    // About once a second an empty script is evaluated as well; its result and its error are
    // dropped, so it cannot end the operation.
    if (i % 10 == 0) services.eval_in_main("void 0", [](Result<Json>) {});
    if (!facts_of(state).clock->wait_ms(100, stop)) return "stopped";
  }
  return "no answer from window";
}

Json run_op(AppState& state, const SelftestServices& services, const Json& line, std::stop_token stop) {
  const std::string team = json_str(line, "team");
  const std::string agent = json_str(line, "agent");
  // The key is checked first because [] on a const Json must not be given a missing key.
  const Json* op_value = line.is_object() && line.contains("op") ? &line["op"] : nullptr;
  const std::string op = op_value && op_value->is_string() ? op_value->get<std::string>() : "";
  // Also the answer when the operation is known but its service is empty: such cases fall through
  // to the end.
  Json unknown = "unknown op " + op;

  if (op == "send") {
    if (!services.send) return unknown;
    services.send(state, team, agent, json_str(line, "text"));
    return "sent";
  }
  if (op == "sleep") {
    // Without a usable "ms" the sleep is one second; the cap keeps the value within int64_t.
    auto ms = static_cast<int64_t>(std::min<uint64_t>(unsigned_of(line, "ms").value_or(1000), 1ull << 40));
    return facts_of(state).clock->wait_ms(ms, stop) ? "ok" : "stopped";
  }
  if (op == "wait_idle") {
    // Only a real true switches to waiting for queues as well; a string or a number does not.
    bool drain = line.is_object() && line.contains("drain") && line["drain"].is_boolean() && line["drain"].get<bool>();
    return wait_idle(state, team, unsigned_of(line, "timeout_s").value_or(120),
                     drain ? Drain::queue_too : Drain::running_only, stop);
  }
  if (op == "status") return runner::member_status(state);
  if (op == "limits") return runner::limits_json(state);
  if (op == "config") {
    // The file lies open beside the ops file, so the MCP servers' secret values stay out of it.
    auto config = facts_of(state).config.lock();
    return config::config_to_json(*config, config::McpEnvValues::blank);
  }
  if (op == "fs_url") {
    auto port = *facts_of(state).bridge_port.lock();
    // The path is put in as it stands, without escaping: team "t" and path "a.txt" give the base
    // followed by "/t/a.txt".
    return bridge::project_file_base(port, facts_of(state).file_token, team) + "/" + team + "/" +
           json_str(line, "path");
  }
  if (op == "set_provider") {
    set_provider(state, team, agent, line);
    return "ok";
  }
  if (op == "dom") {
    std::string js = "document.body.innerText.slice(0, 3000)";
    // No object check is needed here, as a non-empty op can only have come from an object.
    if (line.contains("js") && line["js"].is_string()) js = line["js"].get<std::string>();
    return page_op(state, services, js, line, stop);
  }
  if (op == "call") {
    Json cmd = line.contains("cmd") ? line["cmd"] : Json();
    Json args = line.contains("args") ? line["args"] : Json();
    return page_op(state, services, selftest_call_expression(cmd, args), line, stop);
  }

  // Operations on services that other parts of the desk provide.
  std::string path = json_str(line, "path");
  if (op == "accounts" && services.accounts) return services.accounts(state);
  if (op == "changes" && services.changes) return services.changes(state, team);
  if (op == "diff" && services.diff) {
    auto r = services.diff(state, team, path);
    return r ? one_key_object("Ok", *r) : one_key_object("Err", r.error());
  }
  if (op == "read_file" && services.read_file) {
    auto r = services.read_file(state, team, path);
    return r ? one_key_object("Ok", *r) : one_key_object("Err", r.error());
  }
  if (op == "runs" && services.runs) return services.runs(state);
  if (op == "run_start" && services.run_start) {
    auto r = services.run_start(state, team);
    return r ? one_key_object("Ok", nullptr) : one_key_object("Err", r.error());
  }
  if (op == "run_log" && services.run_log) return services.run_log(state, team);
  if (op == "run_stop" && services.run_stop) {
    services.run_stop(state, team);
    return "ok";
  }
  if (op == "retry_limit" && services.clear_limit) {
    services.clear_limit(state, json_str(line, "provider"));
    return "ok";
  }
  return unknown;
}

// The result file, written a line at a time so that a watcher sees each result as it comes.
class ResultFile {
 public:
  // Truncating drops the results of an earlier run; O_CLOEXEC keeps the descriptor out of programs
  // the desk starts.
  explicit ResultFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~ResultFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  void append(const Json& value) {
    std::string line = dump_compact(value) + "\n";
    size_t done = 0;
    // write may take only part of the line, so the rest is sent from where it stopped; an
    // interrupted call is simply repeated.
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // a failed write is ignored; the next line still runs
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Bars after the second belong to the text: "a|b|c|d" gives team "a", agent "b" and text "c|d".
// Empty parts are allowed.
std::optional<KickoffParts> split_kickoff(std::string_view value) {
  auto first = value.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return KickoffParts{std::string(value.substr(0, first)), std::string(value.substr(first + 1, second - first - 1)),
                      std::string(value.substr(second + 1))};
}

// Both values go in as JSON, which quotes and escapes them into JavaScript literals: "get_state"
// with no args becomes invoke("get_state", null). A thrown string is kept as it is, anything else
// is stringified.
std::string selftest_call_expression(const Json& cmd, const Json& args) {
  return "(async () => { try { return await window.molvane.invoke(" + dump_compact(cmd) + ", " + dump_compact(args) +
         "); } catch (e) { return \"ERR \" + (typeof e === \"string\" ? e : JSON.stringify(e)); } })()";
}

// The line breaks around the expression keep a trailing // comment in it from swallowing the
// closing bracket. A report that fails is swallowed in the page, and page_op then runs out of
// polls.
std::string selftest_page_script(std::string_view expression, uint64_t n) {
  return "(async () => {\n"
         "  let v;\n"
         "  try { v = await (\n" +
         std::string(expression) +
         "\n  ); } catch (e) { v = \"ERR \" + e; }\n"
         "  const text = typeof v === \"string\" ? v : JSON.stringify(v);\n"
         "  try { await window.molvane.invoke(\"selftest_report\", { text, n: " +
         std::to_string(n) +
         " }); } catch (_) {}\n"
         "})()";
}

uint64_t PageReports::begin() {
  auto slot = slot_.lock();
  slot->text.reset();
  // Numbers start at 1, so 0 matches no operation once one has begun.
  return ++slot->waiting;
}

std::optional<std::string> PageReports::take() {
  auto slot = slot_.lock();
  auto text = std::move(slot->text);
  // Moving from an optional leaves it engaged, so without this reset the next take would return a
  // leftover string.
  slot->text.reset();
  return text;
}

void PageReports::report(std::string text, uint64_t n) {
  auto slot = slot_.lock();
  // Turns away the late answer of an operation that was given up: a report for 3 is dropped once 4
  // has begun.
  if (n != slot->waiting) return;
  slot->text = std::move(text);
}

Json run_selftest_op(AppState& state, const SelftestServices& services, const Json& line, std::stop_token stop) {
  // Repeated in the result just as it was sent, whatever its type; null when there is none.
  Json op = line.is_object() && line.contains("op") ? line["op"] : Json();
  Json result = run_op(state, services, line, stop);
  Json out = Json::object();
  out["op"] = std::move(op);
  out["result"] = std::move(result);
  return out;
}

void selftest_kickoff(AppState& state, const SelftestServices& services, const KickoffParts& parts,
                      std::stop_token stop) {
  if (!facts_of(state).clock->wait_ms(1000, stop)) return;
  if (services.send) services.send(state, parts.team, parts.agent, parts.text);
}

void selftest_ops_runner(AppState& state, const SelftestServices& services, const std::filesystem::path& ops,
                         std::stop_token stop) {
  if (!facts_of(state).clock->wait_ms(1000, stop)) return;
  // Read whole and once: lines added to the file after this are not run.
  auto text = read_file(ops);
  if (!text || !is_valid_utf8(*text)) return;
  auto out_path = ops;
  out_path += ".out";
  ResultFile out(out_path);
  if (!out.is_open()) return;
  for (auto part : split(*text, '\n')) {
    if (stop.stop_requested()) return;  // the desk is closing: no "done" line
    std::string_view line = part;
    // Lets files with Windows line ends through.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_unicode(line).empty()) continue;
    auto parsed = parse_json(line);
    // A line that is not JSON runs as null, so it still gets its result line, "unknown op " with
    // no name.
    out.append(run_selftest_op(state, services, parsed ? *parsed : Json(), stop));
  }
  out.append(Json{{"op", "done"}});
}

// Both variables may be set, giving two workers. Each holds its own copy of `services`, but the
// copies share one PageReports, so the page's answers reach them. If the first worker fails to
// start, the error is returned and the second is not tried.
Result<void> start_selftest_hooks(AppState& state, const SelftestServices& services) {
  // The state outlives its workers, so they may hold it by reference.
  if (auto value = env_text("MOLVANE_SELFTEST")) {
    // A value with fewer than two bars starts no worker and is no error.
    if (auto parts = split_kickoff(*value))
      TRY(workers_of(state).start("self-test kickoff",
                                  [s = &state, services, parts = std::move(*parts)](std::stop_token stop) {
                                    selftest_kickoff(*s, services, parts, stop);
                                  }));
  }
  if (auto ops = env_text("MOLVANE_SELFTEST_OPS"))
    TRY(workers_of(state).start("self-test ops",
                                [s = &state, services, path = std::filesystem::path(*ops)](std::stop_token stop) {
                                  selftest_ops_runner(*s, services, path, stop);
                                }));
  return ok();
}

std::vector<app::CommandRow> selftest_command_rows(std::shared_ptr<PageReports> reports) {
  return {
      {"selftest_report",
       app::Mode::immediate,
       {"text", "n"},
       [reports](AppState&, const Args& args) -> Result<Json> {
         auto text = TRY(args.text("text"));
         auto n = TRY(args.opt_integer<uint64_t>("n"));
         // A report without a number counts as 0 and is dropped as soon as a page operation has
         // begun.
         reports->report(std::move(text), n.value_or(0));
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::desk
