#pragma once
// The Codex app server a Codex member keeps open between turns (`codex app-server`, JSON-RPC 2.0
// in JSON lines on its standard input and output), and one turn run through it. The turn answers
// in the dialect of `codex exec --json`, so the runner's Codex reader reads both alike.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/codex/usage.hpp"
#include "agents/parse_io.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_safety.hpp"
#include "frame/launcher.hpp"

namespace molvane::agents {

// Fixed ids of the requests written into a running turn from outside it, far above any server's
// own request counter; their answers are dropped like every answer the turn does not await.
inline constexpr uint64_t steer_request_id = 4000000000ULL;
inline constexpr uint64_t interrupt_request_id = 4000000001ULL;

// Messages from the server's reader thread to the turn; unbounded. Thread-safe.
class LineChannel {
 public:
  void push(Json value) EXCLUDES(mutex_);  // dropped once closed
  void close() EXCLUDES(mutex_);
  // Closes the channel and drops what it still holds: the turn reading it sees the server gone.
  void abandon() EXCLUDES(mutex_);
  enum class Got { value, timed_out, closed };
  // The next value; waits until one comes, the channel closes, or `clock` reaches `deadline_ms`
  // (monotonic). The clock is looked at every 100 ms of real waiting.
  Got receive(const Clock& clock, int64_t deadline_ms, Json& out) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json> values_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// One kept app server.
struct AppServerSession {
  AppServerSession(ChildProcess child, std::shared_ptr<SharedStdin> input, std::shared_ptr<LineChannel> lines,
                   std::jthread reader);
  AppServerSession(AppServerSession&&) = delete;
  ~AppServerSession();  // as kill_app_server

  ChildProcess process;
  std::shared_ptr<SharedStdin> stdin;
  std::shared_ptr<LineChannel> lines;
  std::jthread reader;  // read_app_server_lines; ends with the server's output
  uint64_t last_id = 0;
  std::string signature;
  std::string thread_id;
  std::string turn_id;
  int64_t last_used = 0;  // monotonic ms of the latest turn's start
};

// Ends the server's process tree, reaps it and stops its reader.
void kill_app_server(std::unique_ptr<AppServerSession> session);

// Writes {"jsonrpc","id","method","params"}; the id is used up even when the write fails.
Result<uint64_t> send_request(AppServerSession& session, std::string_view method, const Json& params);
// Waits up to `seconds` for the answer to `id`: its result (null when absent), or the failure
// text. Server requests met meanwhile are declined; anything else is dropped.
Result<Json> wait_response(AppServerSession& session, const Clock& clock, uint64_t id, int64_t seconds);
// {"jsonrpc","id","result"}; a write error is dropped.
void send_response(SharedStdin& input, const Json& id, const Json& result);

// The exec-dialect item of an app-server thread item; none for the types without one.
std::optional<Json> translate_item(const Json& item);
// "inProgress" → "in_progress"; other texts as they are; not a text → "".
std::string item_status_word(const Json& status);

// Thread body: the server's output line by line (CR LF or LF) into `lines`, lines that are not
// JSON skipped; ends at the end of the output, on a read error, on bytes that are not UTF-8 or
// when stopped; closes the channel.
void read_app_server_lines(UniqueFd output, std::shared_ptr<LineChannel> lines, std::stop_token stop);

// A member's app-server turn while it runs: how steering and stopping reach it.
struct RunningTurn {
  std::string thread_id;
  std::shared_ptr<SharedStdin> stdin;
  std::string turn_id;
  // Set by whoever interrupts the turn from outside, so the turn does not interrupt it again.
  std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
};

// One slot of the kept servers; its lock is held by a turn from start to end: it is the server's
// ownership (one turn talks to it at a time), so it is held across that turn's writes and waits,
// and no other lock is taken under it but the tables' short ones. A slot that goes away with a
// server in it ends that server.
struct ServerSlot {
  Mutex lock;
  std::unique_ptr<AppServerSession> session GUARDED_BY(lock);
  // The session's channel, reachable without `lock` so the exit can end a turn that waits on it.
  Guarded<std::shared_ptr<LineChannel>> lines;
  ~ServerSlot();
};

// The process's Codex tables, all keyed by project id + "/" + member id. Thread-safe.
struct CodexServers {
  Guarded<std::map<std::string, std::shared_ptr<ServerSlot>>> kept;
  Guarded<std::map<std::string, RunningTurn>> running;
  Guarded<std::set<std::string>> unusable;  // Codex programs whose app server could not start
  std::atomic<bool> told_exec{false};       // the owner has been told once that Codex runs directly
  CodexUsageBook usage;
  Guarded<std::set<std::string>> told_notices;
};

bool app_server_unusable(CodexServers& servers, const std::string& program);
std::optional<RunningTurn> running_turn(CodexServers& servers, const std::string& key);
void release_running_turn(CodexServers& servers, const std::string& key);

// Empties the kept servers and ends every idle one now; a busy one ends when its turn lets go,
// which it does at once: its channel is abandoned, so a server that hangs cannot hold up the exit.
void stop_kept_processes(CodexServers& servers);

// The `turn/steer` line (id steer_request_id) for a running turn.
std::string steer_line(std::string_view thread_id, std::string_view turn_id, std::string_view text);

// What one app-server turn needs.
struct AppServerTurn {
  std::string key;
  std::vector<std::string> command;  // the Codex exec command line, program first
  std::vector<std::pair<std::string, std::string>> env;
  std::string path;
  std::string prompt;
};

// How a turn ended: it ran (every line sent), it failed with a text, or the app server cannot be
// used and Codex must run directly (with the reason).
struct AppServerOutcome {
  enum class Kind { done, failed, exec } kind = Kind::done;
  std::string text;
};

// Sends one exec-dialect line to the client; false once the client is gone.
using LineSender = std::function<bool(const Json& line)>;

struct AppServerWorld {
  ProcessLauncher& launcher;
  const Clock& clock;
  std::string version;  // our release, told in `initialize`
};

// Runs one turn through the member's kept server (started, reused or restarted as its start
// signature asks), reaping other members' servers idle for more than 30 minutes.
AppServerOutcome run_app_server_turn(CodexServers& servers, const AppServerWorld& world, const AppServerTurn& turn,
                                     const LineSender& send);

}  // namespace molvane::agents
