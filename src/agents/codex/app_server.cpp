/*
 * Runs a member's turn on a Codex app-server process that is kept between turns and spoken to in
 * JSON-RPC, one message per line. A reader thread parses the server's output into a LineChannel;
 * the turn's thread takes from it, first for the answers to its requests, then for the
 * notifications that follow_turn translates and hands to `send`. Each member key has a slot, and
 * whoever holds its lock owns the server in it, for a whole turn. Other threads reach a running
 * turn through the `running` table or its channel. The handshake comes first, then the
 * conversation, then the turn.
 */
#include "agents/codex/app_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/parse_io.hpp"
#include "core/text.hpp"
#include "frame/process_tree.hpp"

namespace molvane::agents {

namespace {

// Names ending in _s are seconds, as wait_response takes them; those ending in _ms are
// milliseconds.
constexpr int64_t handshake_s = 60;
constexpr int64_t request_s = 120;
// How long a running turn may go without a single message before its server is given up and
// killed.
constexpr int64_t silence_s = 900;
constexpr int64_t idle_reap_ms = 1800 * 1000;
// After a stop: how long the interrupted turn may take to end, how long the cleaning of its
// terminals may take to answer, and how long what it started may take to go.
constexpr int64_t interrupt_grace_ms = 5000;
constexpr int64_t clean_s = 5;
constexpr int64_t settle_ms = 3000;

// A static null, so that `field` can return a reference when there is nothing to refer to.
const Json& null_json() {
  static const Json n = nullptr;
  return n;
}

// Missing keys and non-objects give null, so calls can be nested. The result points into `obj`,
// which has to outlive it.
const Json& field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return null_json();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_json() : *it;
}

bool has(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(std::string(key)); }

Result<void> write_line(SharedStdin& input, const Json& message) {
  // Compact JSON escapes line feeds inside strings, so the one added here is the only one and
  // marks the end of the message.
  if (!input.write(dump_compact(message) + "\n")) return fail("codex app-server: its input is closed");
  return ok();
}

Json request_message(uint64_t id, std::string_view method, const Json& params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = params;
  return m;
}

// A server request (an approval, say): declined, as the policy asked for is "never".
void answer_server_request(SharedStdin& input, const Json& request) {
  // Reads `id` without a test: callers check is_server_request first.
  send_response(input, request["id"], Json{{"decision", "decline"}});
}

// A server request: it has both "method" and "id".
bool is_server_request(const Json& m) { return has(m, "method") && has(m, "id"); }

// ---- the command line -------------------------------------------------------------------------

struct CodexSettings {
  std::string program = "codex";
  std::string cwd;
  std::string sandbox;
  std::string model;
  std::string effort;
  // The conversation to go on with; empty asks for a new one.
  std::string resume;
  std::vector<std::string> overrides;
  std::vector<std::string> roots;
};

// Picks the settings out of a command line made for the codex program. {"codex", "exec", "-C",
// "/w", "-m", "x", "hi"} gives the program codex, the folder /w and the model x; "exec" and "hi"
// are passed over, as is any other word not known here.
CodexSettings read_command_line(const std::vector<std::string>& command) {
  CodexSettings s;
  if (!command.empty() && !command[0].empty()) s.program = command[0];
  constexpr std::string_view effort_key = "model_reasoning_effort=";
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string& opt = command[i];
    bool known = opt == "-C" || opt == "-s" || opt == "-m" || opt == "-c" || opt == "--add-dir" || opt == "resume";
    if (!known) continue;
    // The value is consumed with its option, so a value that looks like an option is not read as
    // one. An option at the very end gets an empty value.
    std::string value = i + 1 < command.size() ? command[++i] : std::string();
    if (opt == "-C") {
      s.cwd = value;
    } else if (opt == "-s") {
      s.sandbox = value;
    } else if (opt == "-m") {
      s.model = value;
    } else if (opt == "resume") {
      s.resume = value;
    } else if (opt == "--add-dir") {
      s.roots.push_back(value);
    } else if (starts_with(value, effort_key)) {
      // The effort arrives quoted as a configuration value, while turn/start wants the bare word:
      // "high" with its quotes becomes high.
      std::string_view rest = std::string_view(value).substr(effort_key.size());
      while (rest.starts_with('"')) rest.remove_prefix(1);
      while (rest.ends_with('"')) rest.remove_suffix(1);
      // Kept out of the overrides, and so out of the start signature: a new effort goes with the
      // next turn and needs no new server.
      s.effort = std::string(rest);
    } else {
      s.overrides.push_back(value);
    }
  }
  return s;
}

// Everything that calls for a new server when it changes. Model and effort are left out, since
// turn/start carries them. Sandbox and folder are in, because they are sent only when a
// conversation is opened or resumed, and a warm one skips that. The order of the environment pairs
// counts too.
std::string start_signature(const CodexSettings& s, const AppServerTurn& turn) {
  Json env = Json::array();
  for (const auto& [k, v] : turn.env) env.push_back(Json::array({k, v}));
  return s.program + "|" + dump_compact(Json(s.overrides)) + "|" + dump_compact(Json(s.roots)) + "|" +
         dump_compact(env) + "|" + s.sandbox + "|" + s.cwd;
}

std::vector<std::string> server_args(const CodexSettings& s) {
  std::vector<std::string> args = {"app-server"};
  for (const auto& o : s.overrides) args.insert(args.end(), {"-c", o});
  if (!s.roots.empty()) {
    std::vector<std::string> quoted;
    // JSON quoting does for the strings of the configuration value: the roots /a and /b give
    // writable_roots=["/a","/b"].
    for (const auto& r : s.roots) quoted.push_back(dump_compact(Json(r)));
    args.insert(args.end(), {"-c", "sandbox_workspace_write.writable_roots=[" + join(quoted, ",") + "]"});
  }
  return args;
}

// ---- starting a server ------------------------------------------------------------------------

// `published` gets the new server's channel at once, so the exit can end a handshake that hangs.
Result<std::unique_ptr<AppServerSession>> start_server(const AppServerWorld& world, const CodexSettings& s,
                                                       const AppServerTurn& turn,
                                                       Guarded<std::shared_ptr<LineChannel>>& published) {
  SpawnOptions spawn{.program = s.program, .args = server_args(s)};
  for (const auto& [k, v] : turn.env) spawn.env.push_back({k, v});
  spawn.env.push_back({"PATH", turn.path});
  spawn.stdin_from = Stdio::pipe;
  spawn.stdout_to = Stdio::pipe;
  // Discarded, so the server cannot block on an error pipe that nobody reads.
  spawn.stderr_to = Stdio::null_device;
  spawn.group = ProcessGroup::new_group;
  auto child = world.launcher.spawn(spawn);
  if (!child) return fail("codex app-server: " + child.error());
  if (!child->stdout_pipe) return fail("no stdout");
  if (!child->stdin_pipe) return fail("no stdin");
  auto lines = std::make_shared<LineChannel>();
  *published.lock() = lines;
  // The descriptor goes on to the reader thread, which closes it when reading ends.
  auto output = std::make_shared<UniqueFd>(std::move(child->stdout_pipe));
  auto input = std::make_shared<SharedStdin>(std::move(child->stdin_pipe));
  std::jthread reader(
      [output, lines](std::stop_token stop) { read_app_server_lines(std::move(*output), lines, std::move(stop)); });
  auto session =
      std::make_unique<AppServerSession>(std::move(*child), std::move(input), std::move(lines), std::move(reader));
  session->last_used = world.clock.monotonic_ms();

  Json client = Json::object();
  client["name"] = "molvane";
  client["version"] = world.version;
  Json params = Json::object();
  params["clientInfo"] = std::move(client);
  params["capabilities"] = nullptr;
  // The order is the protocol's: initialize, its answer, then the initialized notification, which
  // has no id and gets no answer. Other requests have to wait until this is through.
  auto handshake = [&]() -> Result<void> {
    uint64_t id = TRY(send_request(*session, "initialize", params));
    TRY(wait_response(*session, world.clock, id, handshake_s));
    TRY(write_line(*session->stdin, Json{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
    return ok();
  };
  if (auto done = handshake(); !done) {
    kill_app_server(std::move(session));
    return fail(done.error());
  }
  return session;
}

// Other members' servers with no turn under way, last used more than 30 minutes ago; a slot in use
// is passed over, never waited for.
void reap_idle_servers(const std::string& key,
                       const std::vector<std::pair<std::string, std::shared_ptr<ServerSlot>>>& slots, int64_t now) {
  for (const auto& [other, slot] : slots) {
    if (other == key) continue;
    // A turn holds its slot's lock to the end, so waiting here would hold this turn up for as long
    // as the other one runs.
    if (!slot->lock.try_lock()) continue;
    // lock-scope: the slot's own server, ended by whoever owns the slot; a busy one is passed over.
    MutexLock lock(slot->lock, std::adopt_lock);
    if (!slot->session) continue;
    if (slot->session->turn_id.empty() && now - slot->session->last_used > idle_reap_ms)
      kill_app_server(std::move(slot->session));
  }
}

// Ends the server in the slot when it no longer answers (no answer in time, or its output ended):
// whatever it is doing, it cannot serve a later turn.
bool is_unanswered(const std::string& error) {
  // Compares with the exact texts that wait_response returns; a change of wording there has to be
  // made here as well. Other errors, such as a refused request, leave the server in place.
  return error == "no answer from codex app-server" || error == "codex app-server ended";
}

// How a stopped turn came to its end: it said so, or it did not within its grace.
enum class TurnEnd { ended, overdue };

// Serves both requests: without `thread` the parameters open a new conversation, with it they
// resume that one. An empty model is left out, so the server uses its own choice.
Json thread_params(const CodexSettings& s, const std::string* thread) {
  Json p = Json::object();
  if (thread) p["threadId"] = *thread;
  p["cwd"] = s.cwd;
  p["approvalPolicy"] = "never";
  p["sandbox"] = s.sandbox;
  if (!s.model.empty()) p["model"] = s.model;
  return p;
}

// The server's descendants that were not there before the turn (its MCP servers, say, stay).
std::vector<pid_t> started_since(const AppServerSession& server, const std::vector<pid_t>& before) {
  std::vector<pid_t> now = live_descendants(server.process.pid());
  // Compared by process id: with 10 and 11 there before and 10, 11 and 15 now, only 15 remains.
  std::erase_if(now, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
  return now;
}

// Ends the server with everything under it and starts it again on the same conversation, so the
// member's next turn finds it warm. A server that does not come back leaves the slot empty: the
// next turn starts one and resumes the conversation from the member's session.
void restart_on_thread(const AppServerWorld& world, const AppServerTurn& turn, const CodexSettings& s, ServerSlot& slot)
    REQUIRES(slot.lock) {
  // Copied first, because the session that holds both is destroyed two lines down.
  const std::string thread = slot.session->thread_id;
  const std::string signature = slot.session->signature;
  kill_app_server(std::move(slot.session));
  auto started = start_server(world, s, turn, slot.lines);
  if (!started) return;
  std::unique_ptr<AppServerSession> server = std::move(*started);
  // Carried over so that the next turn finds the server matching; with an empty signature it would
  // be taken for stale and replaced.
  server->signature = signature;
  if (!thread.empty()) {
    auto id = send_request(*server, "thread/resume", thread_params(s, &thread));
    auto answer = id ? wait_response(*server, world.clock, *id, request_s) : Result<Json>(fail(id.error()));
    if (!answer) {
      kill_app_server(std::move(server));
      return;
    }
    // With this set, a next turn that resumes the same conversation skips thread/resume.
    server->thread_id = thread;
  }
  // Put in the slot only once the conversation is open again, so a half-started server is never
  // left there.
  slot.session = std::move(server);
}

// After a stop: the turn's background terminals are cleaned; whatever the turn started and is
// still running a few seconds later ends with the whole server, which starts again.
void end_what_the_turn_started(const AppServerWorld& world, const AppServerTurn& turn, const CodexSettings& s,
                               ServerSlot& slot, const std::vector<pid_t>& before, TurnEnd end) REQUIRES(slot.lock) {
  // Valid only until restart_on_thread, which destroys this session; nothing may use it after that
  // call.
  AppServerSession& server = *slot.session;
  bool cleaned = false;
  // A turn that overran its grace is not asked to clean up: `cleaned` stays false and the server
  // is restarted straight away.
  if (end == TurnEnd::ended)
    if (auto id = send_request(server, "thread/backgroundTerminals/clean", Json{{"threadId", server.thread_id}}))
      cleaned = wait_response(server, world.clock, *id, clean_s).has_value();
  if (cleaned) {
    // Real time: what is awaited is real processes going.
    for (int64_t waited = 0; !started_since(server, before).empty() && waited < settle_ms; waited += 100)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The warm server is kept only if the cleaning was answered and every process of the turn is
    // gone. The wait for that is at most 30 steps of 100 ms.
    if (started_since(server, before).empty()) return;
  }
  restart_on_thread(world, turn, s, slot);
}

// Runs the turn on a started server; `slot` holds it. Releasing the running-turn entry is the
// caller's.
AppServerOutcome follow_turn(CodexServers& servers, const AppServerWorld& world, const AppServerTurn& turn,
                             const CodexSettings& s, ServerSlot& slot, const LineSender& send) REQUIRES(slot.lock) {
  AppServerSession& server = *slot.session;
  // After an unanswered request the server is destroyed and `server` no longer refers to anything,
  // so each caller returns at once. With other errors it stays for the next turn.
  auto failed = [&](const std::string& text) REQUIRES(slot.lock) {
    if (is_unanswered(text)) kill_app_server(std::move(slot.session));
    return AppServerOutcome{AppServerOutcome::Kind::failed, text};
  };

  // The conversation.
  server.last_used = world.clock.monotonic_ms();
  // A server already on the wanted conversation needs no request: resume "t1" with thread_id "t1"
  // goes straight to the turn. An empty resume opens a new conversation even on a warm server.
  if (s.resume.empty() || s.resume != server.thread_id) {
    auto id = s.resume.empty() ? send_request(server, "thread/start", thread_params(s, nullptr))
                               : send_request(server, "thread/resume", thread_params(s, &s.resume));
    if (!id) return failed(id.error());
    auto answer = wait_response(server, world.clock, *id, request_s);
    if (!answer) return failed(answer.error());
    const Json& tid = field(field(*answer, "thread"), "id");
    server.thread_id = tid.is_string() ? tid.get<std::string>() : std::string();
    if (server.thread_id.empty()) return failed("codex app-server opened no conversation");
  }
  // Nobody is reading any more, and no turn has been started yet, so there is nothing to
  // interrupt.
  if (!send(Json{{"type", "thread.started"}, {"thread_id", server.thread_id}})) return {};

  // The turn.
  Json input = Json::object();
  input["type"] = "text";
  input["text"] = turn.prompt;
  input["text_elements"] = Json::array();
  Json params = Json::object();
  params["threadId"] = server.thread_id;
  params["input"] = Json::array({std::move(input)});
  if (!s.model.empty()) params["model"] = s.model;
  if (!s.effort.empty()) params["effort"] = s.effort;
  // Taken before turn/start: processes seen here count as the server's own, and later ones as
  // started by the turn.
  const std::vector<pid_t> before = live_descendants(server.process.pid());
  auto id = send_request(server, "turn/start", params);
  if (!id) return failed(id.error());
  auto answer = wait_response(server, world.clock, *id, request_s);
  if (!answer) return failed(answer.error());
  const Json& turn_id = field(field(*answer, "turn"), "id");
  server.turn_id = turn_id.is_string() ? turn_id.get<std::string>() : std::string();
  // Published in the table so that other threads can steer or interrupt the turn.
  RunningTurn running{server.thread_id, server.stdin, server.turn_id};
  // Taken before `running` is moved into the table. Both then share one flag, so an interrupt set
  // through the table is seen in the loop below.
  const auto interrupted = running.interrupted;
  (*servers.running.lock())[turn.key] = std::move(running);

  Json usage = Json::object();
  bool client_gone = false;
  // Once nobody reads the turn any more it is interrupted (unless it is already over) and read on
  // to its end, so the server is left idle.
  auto forward = [&](const Json& line) {
    if (client_gone) return;
    if (send(line)) return;
    client_gone = true;
    // No interrupt is sent when the turn is already over or someone outside has interrupted it.
    if (!server.turn_id.empty() && !interrupted->load())
      (void)send_request(server, "turn/interrupt", Json{{"threadId", server.thread_id}, {"turnId", server.turn_id}});
  };
  // A stopped turn (interrupted from outside, or its client gone) ends everything it started.
  auto stopped = [&] { return client_gone || interrupted->load(); };
  int64_t heard_at = world.clock.monotonic_ms();
  std::optional<int64_t> stopped_at;
  for (;;) {
    const int64_t now = world.clock.monotonic_ms();
    // Fixed when the stop is first noticed, so messages that still arrive cannot stretch the
    // grace.
    if (!stopped_at && stopped()) stopped_at = now;
    // A stop noticed at 100000 gives until 105000, whatever arrives. Without one the limit moves
    // with each message: 900 seconds after the last.
    const int64_t deadline = stopped_at ? *stopped_at + interrupt_grace_ms : heard_at + silence_s * 1000;
    Json m;
    // Looked at again every half second, so a stop from outside is noticed while the turn is quiet.
    auto got = server.lines->receive(world.clock, std::min(deadline, now + 500), m);
    // Only the half-second look has run out, not the deadline itself.
    if (got == LineChannel::Got::timed_out && world.clock.monotonic_ms() < deadline) continue;
    if (got == LineChannel::Got::timed_out && stopped_at) {
      // Cleared on each way out of the loop, since reap_idle_servers takes an empty turn id as the
      // sign of an idle server.
      server.turn_id.clear();
      end_what_the_turn_started(world, turn, s, slot, before, TurnEnd::overdue);
      return {};
    }
    // Either the output ended or the silence lasted too long. The server cannot serve another
    // turn, so the slot is emptied and the next turn starts a new one.
    if (got != LineChannel::Got::value) {
      server.turn_id.clear();
      kill_app_server(std::move(slot.session));
      return {AppServerOutcome::Kind::failed, "codex app-server stopped answering"};
    }
    // Anything received counts as a sign of life, even a message that is passed over below.
    heard_at = world.clock.monotonic_ms();
    if (!m.is_object()) continue;
    if (is_server_request(m)) {
      // Answered at once, since the server may hold the turn until it hears back.
      answer_server_request(*server.stdin, m);
      continue;
    }
    const Json& p = field(m, "params");
    const Json& thread = field(p, "threadId");
    // Messages of another conversation are dropped; those that name none are let through.
    if (thread.is_string() && thread.get<std::string>() != server.thread_id) continue;
    const Json& method = field(m, "method");
    // Answers carry no method and are passed over here, such as those to an interrupt or to a
    // steer_line request.
    if (!method.is_string()) continue;
    const std::string& name = method.get_ref<const std::string&>();
    if (name == "error") {
      // The server tries again by itself, so this is not yet an error to show.
      if (field(p, "willRetry") == Json(true)) continue;
      forward(Json{{"type", "error"}, {"message", field(field(p, "error"), "message")}});
    } else if (name == "item/started" || name == "item/completed") {
      if (auto item = translate_item(field(p, "item")))
        forward(Json{{"type", name == "item/started" ? "item.started" : "item.completed"}, {"item", *item}});
    } else if (name == "thread/tokenUsage/updated") {
      const Json& total = field(field(p, "tokenUsage"), "total");
      // Replaced and not added to: `total` is already a running sum. The newest one goes out with
      // turn.completed, and `last` gives the input of the latest step alone.
      usage = Json::object();
      usage["input_tokens"] = field(total, "inputTokens");
      usage["cached_input_tokens"] = field(total, "cachedInputTokens");
      usage["output_tokens"] = field(total, "outputTokens");
      usage["last_input_tokens"] = field(field(field(p, "tokenUsage"), "last"), "inputTokens");
    } else if (name == "turn/completed") {
      // Cleared before the closing record is forwarded: should that send fail, `forward` must not
      // interrupt a turn that is over.
      server.turn_id.clear();
      const Json& t = field(p, "turn");
      std::string status = json_str(t, "status");
      if (status == "completed") {
        forward(Json{{"type", "turn.completed"}, {"usage", usage}});
      } else {
        const Json& message = field(field(t, "error"), "message");
        // An interrupted turn gets this fixed word even if the server sent a message; otherwise
        // its message is used, or a general text when there is none.
        std::string text = status == "interrupted" ? "interrupted"
                           : message.is_string()   ? message.get<std::string>()
                                                   : "turn failed";
        forward(Json{{"type", "turn.failed"}, {"error", {{"message", text}}}});
      }
      // True as well when the closing record itself could not be sent, so a reader lost at the
      // last moment still counts as a stop.
      if (stopped()) end_what_the_turn_started(world, turn, s, slot, before, TurnEnd::ended);
      return {};
    }
  }
}

}  // namespace

// ---- the channel --------------------------------------------------------------------------------

void LineChannel::push(Json value) {
  {
    MutexLock g(mutex_);
    // Once the channel is closed, late messages are dropped, so nothing piles up that no one will
    // read.
    if (closed_) return;
    values_.push_back(std::move(value));
  }
  changed_.notify_one();
}

void LineChannel::abandon() {
  {
    MutexLock g(mutex_);
    closed_ = true;
    // Here lies the difference from close(): waiting messages are thrown away, so the receiver
    // learns of the end at once instead of reading them first.
    values_.clear();
  }
  changed_.notify_all();
}

void LineChannel::close() {
  {
    MutexLock g(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Queued messages come first, then the end, then the deadline: what arrived before a close is
// still delivered, and a message already waiting is returned even after the deadline.
LineChannel::Got LineChannel::receive(const Clock& clock, int64_t deadline_ms, Json& out) {
  MutexLock lock(mutex_);
  for (;;) {
    if (!values_.empty()) {
      out = std::move(values_.front());
      values_.pop_front();
      return Got::value;
    }
    if (closed_) return Got::closed;
    if (clock.monotonic_ms() >= deadline_ms) return Got::timed_out;
    // Waits in short steps because the deadline is on the given clock, which need not run with
    // real time; after each step the conditions are looked at again.
    changed_.wait_for(lock.unique(), std::chrono::milliseconds(100));
  }
}

// ---- sessions -----------------------------------------------------------------------------------

AppServerSession::AppServerSession(ChildProcess child, std::shared_ptr<SharedStdin> input,
                                   std::shared_ptr<LineChannel> channel, std::jthread reading)
    : process(std::move(child)), stdin(std::move(input)), lines(std::move(channel)), reader(std::move(reading)) {}

AppServerSession::~AppServerSession() {
  // The process goes first, which normally ends its output and so the reader's work. If something
  // else still holds the pipe open, the stop request ends the reader at its next poll, and the
  // join then returns.
  process.kill_and_reap();
  // The input is shared with copies of RunningTurn, so it is closed here and not left to the last
  // owner.
  stdin->close();
  reader.request_stop();
  if (reader.joinable()) reader.join();
}

// Takes ownership, so the caller's pointer is empty afterwards; an empty one does nothing. The
// destructor does the work.
void kill_app_server(std::unique_ptr<AppServerSession> session) { session.reset(); }

ServerSlot::~ServerSlot() { kill_app_server(std::move(session)); }

Result<uint64_t> send_request(AppServerSession& session, std::string_view method, const Json& params) {
  // Ids count up within a session, and a failed write uses one up as well.
  uint64_t id = ++session.last_id;
  TRY(write_line(*session.stdin, request_message(id, method, params)));
  return id;
}

// Takes messages until the answer with this id comes. Requests from the server are declined on the
// way; notifications met before the answer are dropped and not kept for later.
Result<Json> wait_response(AppServerSession& session, const Clock& clock, uint64_t id, int64_t seconds) {
  const int64_t deadline = clock.monotonic_ms() + seconds * 1000;
  for (;;) {
    // Needed besides the deadline in `receive`, which still returns queued messages once time is
    // up: a steady flow of them would otherwise keep this loop going.
    if (clock.monotonic_ms() >= deadline) return fail("no answer from codex app-server");
    Json m;
    auto got = session.lines->receive(clock, deadline, m);
    if (got == LineChannel::Got::timed_out) return fail("no answer from codex app-server");
    if (got == LineChannel::Got::closed) return fail("codex app-server ended");
    if (!m.is_object()) continue;
    const Json& mid = field(m, "id");
    // The test for a method matters because the server numbers its own requests, and one of them
    // may carry the same id.
    if (!has(m, "method") && mid.is_number_unsigned() && mid.get<uint64_t>() == id) {
      if (has(m, "error")) {
        const Json& message = field(m["error"], "message");
        return fail(message.is_string() ? message.get<std::string>() : std::string("error"));
      }
      return Json(field(m, "result"));
    }
    if (is_server_request(m)) answer_server_request(*session.stdin, m);
  }
}

void send_response(SharedStdin& input, const Json& id, const Json& result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = result;
  // Quietly: a program that no longer reads its input has ended, and its end is what the turn reports.
  (void)write_line(input, m);
}

// ---- items --------------------------------------------------------------------------------------

std::string item_status_word(const Json& status) {
  if (!status.is_string()) return "";
  const std::string& s = status.get_ref<const std::string&>();
  // Only this word differs in spelling; other statuses pass through as they are.
  return s == "inProgress" ? "in_progress" : s;
}

// Turns an app-server item with its camelCase names into the snake_case item of the records passed
// to `send`. Kinds not listed give nullopt, and follow_turn then sends nothing.
std::optional<Json> translate_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json& type = field(item, "type");
  if (!type.is_string()) return std::nullopt;
  const std::string& t = type.get_ref<const std::string&>();
  Json out = Json::object();
  out["id"] = field(item, "id");
  // A missing field is copied as null, so the key is there either way.
  auto copy = [&](std::string_view to, std::string_view from) { out[std::string(to)] = field(item, from); };
  if (t == "agentMessage") {
    out["type"] = "agent_message";
    copy("text", "text");
  } else if (t == "reasoning") {
    out["type"] = "reasoning";
    std::vector<std::string> texts;
    // The summary comes before the content: a summary of "a" and a content of "b" give the two on
    // separate lines in that order.
    for (auto key : {"summary", "content"}) {
      const Json& list = field(item, key);
      if (list.is_array())
        for (const auto& e : list)
          if (e.is_string()) texts.push_back(e.get<std::string>());
    }
    out["text"] = join(texts, "\n");
  } else if (t == "webSearch") {
    out["type"] = "web_search";
    copy("query", "query");
  } else if (t == "commandExecution") {
    out["type"] = "command_execution";
    copy("command", "command");
    copy("aggregated_output", "aggregatedOutput");
    copy("exit_code", "exitCode");
    out["status"] = item_status_word(field(item, "status"));
  } else if (t == "fileChange") {
    out["type"] = "file_change";
    Json changes = Json::array();
    const Json& list = field(item, "changes");
    if (list.is_array())
      for (const auto& c : list) {
        const Json& kind = field(c, "kind");
        // The kind arrives as an object and only its type is passed on; in any other form it
        // becomes null.
        changes.push_back(
            Json{{"path", field(c, "path")}, {"kind", kind.is_object() ? field(kind, "type") : null_json()}});
      }
    out["changes"] = std::move(changes);
    out["status"] = item_status_word(field(item, "status"));
  } else if (t == "mcpToolCall") {
    out["type"] = "mcp_tool_call";
    for (auto key : {"server", "tool", "arguments", "result", "error"}) copy(key, key);
    out["status"] = item_status_word(field(item, "status"));
  } else {
    return std::nullopt;
  }
  return out;
}

// ---- the reader ---------------------------------------------------------------------------------

void read_app_server_lines(UniqueFd output, std::shared_ptr<LineChannel> lines, std::stop_token stop) {
  std::string buffer;
  char chunk[65536];
  bool ended = false;
  // A line past the shared bound is no message the desk could use: it is dropped up to its line
  // feed, so the memory of one endless line stays bounded.
  bool dropping = false;
  size_t scanned = 0;  // the buffer holds no line feed before this
  while (!ended && !stop.stop_requested()) {
    pollfd p{output.get(), POLLIN, 0};
    // Wakes at least every 200 ms, so a stop request is noticed while the server is silent.
    int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::read(output.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output and below zero a read error; both end the reading.
    if (n <= 0) break;
    std::string_view got(chunk, static_cast<size_t>(n));
    if (dropping) {
      const size_t lf = got.find('\n');
      // The overlong line goes on past this chunk, so all of it is dropped.
      if (lf == std::string_view::npos) continue;
      got.remove_prefix(lf + 1);
      dropping = false;
    }
    buffer.append(got);
    size_t start = 0;
    // With {"a":1}, a line feed and {"b" in the buffer, the feed is found at 7, the first part is
    // pushed and `start` becomes 8. The 4 characters left stay for the next read, whose search
    // begins after them.
    for (size_t lf; (lf = buffer.find('\n', std::max(start, scanned))) != std::string::npos; start = lf + 1) {
      std::string_view line(buffer.data() + start, lf - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Ends the reading altogether; the channel closes below, and the turn sees the server as
      // ended.
      if (!is_valid_utf8(line)) {
        ended = true;
        break;
      }
      // A line that is no JSON is skipped without ending anything.
      if (auto value = parse_json(line)) lines->push(std::move(*value));
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    // What is left is one unfinished line, since the complete ones have just been erased.
    if (buffer.size() > LineReader::line_cap) {
      buffer.clear();
      // Clearing alone would keep the memory that the long line took.
      buffer.shrink_to_fit();
      scanned = 0;
      dropping = true;
    }
  }
  output.reset();
  // Reached on every way out of the loop. Without it a waiting turn would learn of the end only at
  // its deadline; messages already queued can still be received.
  lines->close();
}

// ---- the tables ---------------------------------------------------------------------------------

bool app_server_unusable(CodexServers& servers, const std::string& program) {
  // run_app_server_turn adds a program here when its server could not be started.
  return servers.unusable.lock()->count(program) != 0;
}

std::optional<RunningTurn> running_turn(CodexServers& servers, const std::string& key) {
  auto table = servers.running.lock();
  auto it = table->find(key);
  if (it == table->end()) return std::nullopt;
  // A copy, usable after the table's lock is released. It still shares the server's input and the
  // interrupted flag with the turn.
  return it->second;
}

void release_running_turn(CodexServers& servers, const std::string& key) { servers.running.lock()->erase(key); }

void stop_kept_processes(CodexServers& servers) {
  std::map<std::string, std::shared_ptr<ServerSlot>> slots;
  // The table is emptied in one step under its lock, and the servers are ended without it, so a
  // slow end does not block others who need the table.
  slots.swap(*servers.kept.lock());
  for (auto& [key, slot] : slots) {
    if (slot->lock.try_lock()) {
      // lock-scope: the slot's own server, ended by whoever owns the slot.
      MutexLock lock(slot->lock, std::adopt_lock);
      kill_app_server(std::move(slot->session));
    } else if (auto lines = slot->lines.copy()) {
      // A turn owns this slot, so its server is not touched from here. Closing the channel makes
      // the turn's wait return, and the turn then kills the server itself.
      lines->abandon();
    }
  }
}

std::string steer_line(std::string_view thread_id, std::string_view turn_id, std::string_view text) {
  Json input = Json::object();
  input["type"] = "text";
  input["text"] = std::string(text);
  input["text_elements"] = Json::array();
  Json params = Json::object();
  params["threadId"] = std::string(thread_id);
  params["input"] = Json::array({std::move(input)});
  // Names the turn the text is meant for, so that it is not taken for a later one.
  params["expectedTurnId"] = std::string(turn_id);
  // Uses a fixed id outside the session's own count. The line is complete with its line feed,
  // ready to be written to the server's input.
  return dump_compact(request_message(steer_request_id, "turn/steer", params)) + "\n";
}

// ---- one turn -----------------------------------------------------------------------------------

AppServerOutcome run_app_server_turn(CodexServers& servers, const AppServerWorld& world, const AppServerTurn& turn,
                                     const LineSender& send) {
  const CodexSettings s = read_command_line(turn.command);

  std::shared_ptr<ServerSlot> slot;
  std::vector<std::pair<std::string, std::shared_ptr<ServerSlot>>> slots;
  {
    auto kept = servers.kept.lock();
    auto& entry = (*kept)[turn.key];
    if (!entry) entry = std::make_shared<ServerSlot>();
    slot = entry;
    // Copies of the shared pointers keep the slots alive once the table's lock is released, so the
    // search for idle servers runs without it.
    for (const auto& [k, v] : *kept) slots.emplace_back(k, v);
  }
  reap_idle_servers(turn.key, slots, world.clock.monotonic_ms());
  // Lets go of the other members' slots, which this turn would otherwise keep alive until its end.
  slots.clear();

  // lock-scope: owning the slot is owning its server, for the whole turn (see ServerSlot).
  MutexLock lock(slot->lock);
  const std::string signature = start_signature(s, turn);
  if (slot->session) {
    bool stale = slot->session->signature != signature;
    if (!stale) {
      auto exited = slot->session->process.try_wait();
      // The wait succeeded and reports an exit, so the kept server is already dead. If the wait
      // itself fails, the server is not held to be stale.
      stale = exited && exited->has_value();
    }
    if (stale) kill_app_server(std::move(slot->session));
  }
  if (!slot->session) {
    auto started = start_server(world, s, turn, slot->lines);
    if (!started) {
      // A failed handshake counts here as well as a failed spawn. The outcome `exec` sets this
      // case apart from a turn that failed on a running server.
      servers.unusable.lock()->insert(s.program);
      return {AppServerOutcome::Kind::exec, started.error()};
    }
    slot->session = std::move(*started);
    // Set only after a successful start, for the comparison at the member's next turn.
    slot->session->signature = signature;
  }
  AppServerOutcome outcome = follow_turn(servers, world, turn, s, *slot, send);
  // Done whatever the outcome. If the turn failed before it was entered in the table, there is
  // nothing to erase.
  release_running_turn(servers, turn.key);
  return outcome;
}

}  // namespace molvane::agents
