#pragma once
// The runner's own state: its records (members' runs, limits, approvals, log files, folder use,
// holds, prompts, Codex turn commands) and the tables that hold them, each under its own lock. The
// shared state keeps it in an AreaSlot, made on first use.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/codex/turn_command.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"

namespace molvane::app {
struct AppState;  // app/state.hpp
}
namespace molvane::agents {
struct SharedStdin;  // agents/parse_io.hpp
}
namespace molvane::config {
enum class Provider;  // config/config.hpp
}

namespace molvane::runner {

// A member's usage counters: running totals of cost, tokens, turns and tool calls.
struct UsageTally {
  double cost_usd = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t turns = 0;
  uint64_t tool_calls = 0;
};
Json usage_json(const UsageTally& usage);

// A message waiting for a member.
struct Inbox {
  std::string from;  // "you", "system", a teammate's name, or "CC: …"
  std::string text;
  uint32_t hop = 0;
  bool wake = false;
  bool resumed = false;
  std::vector<std::string> attachments;
  uint32_t task = 0;
  uint64_t at = 0;
  uint64_t id = 0;
  uint64_t record = 0;  // the log id of the owner's "user" record of this message, 0 for others
  bool news = false;
  uint64_t news_secs = 0;
};

// What the runner started for a Codex turn through the codex-turn client: the Codex command line
// (program first), its environment pairs and PATH. The bridge runs this and nothing the client sends.
using CodexTurnCommand = agents::CodexTurnCommand;

// The runner's state of one member, keyed by project id + "/" + member id.
struct MemberRun {
  std::deque<Inbox> queue;
  std::vector<Inbox> batch;
  Json todos = Json::array();
  std::string model;
  std::optional<uint32_t> pid;
  UsageTally usage;
  uint64_t context = 0;
  uint64_t wake_at = 0;
  uint32_t hop = 0;
  uint32_t task = 0;
  bool running = false;
  uint64_t running_since = 0;  // Unix ms the turn under way began
  bool stop = false;
  bool fallback = false;
  bool failed = false;                         // the last turn ended on an error, until the next starts
  std::optional<CodexTurnCommand> codex_turn;  // while such a turn runs
  // Turns in a row that could not start for a passing shortage, and the clock's Unix ms before
  // which the next is not tried.
  uint32_t start_retries = 0;
  uint64_t retry_at = 0;

  // A batch that did not run goes back to the head of the queue, in its order, to wake the member
  // again as messages taken up once more.
  void put_back(const std::vector<Inbox>& taken) {
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      Inbox copy = *it;
      copy.wake = true;
      copy.resumed = true;
      queue.push_front(std::move(copy));
    }
  }
};

// What the page sees of a member: {running, queued, usage, context, model, failed}, and while it runs
// `since` (Unix ms its turn began).
Json member_status_json(const MemberRun& run);

// An AI account parked by its provider, keyed by provider + ":" + account.
struct Limit {
  std::string provider;
  std::string account;
  std::string message;
  std::optional<uint64_t> resets_at;
  uint64_t since = 0;
  bool busy = false;
  std::string why;
};
// {provider, account, message, resets_at, since, busy, why}; `why` left out when empty.
Json limit_json(const Limit& limit);

// A pending permission request: the record the page sees and the way back to the waiting thread.
struct PendingApproval {
  Json record;  // {id, team, agent, tool, args, clipped, ts}
  std::string team;
  std::string agent;
  std::function<void(const Json& decision)> answer;
};

struct LoggedPrompt {
  std::string text;
  uint64_t at = 0;
};

// The turns of one working folder, as the runner counts them.
struct FolderUse {
  uint64_t turn = 0;         // turns begun there so far
  uint32_t in_progress = 0;  // turns under way now
};

// Whether pending.json waits to be written until the start-up has read it, and whether a save was
// held back meanwhile.
struct PendingHold {
  bool on = false;
  bool skipped = false;
};

// Records numbered but not yet made into their lines: the writer makes them, off the reading
// thread. Each record's fields lie one after another in `bytes` (no allocation a record): its
// member, its kind, its text and its data's compact text (empty for null, "{}" for an empty object).
struct HeldRecords {
  struct Record {
    uint64_t id = 0;
    uint64_t ts = 0;
    size_t agent = 0;  // where each field starts in `bytes`; the data ends at `end`
    size_t kind = 0;
    size_t text = 0;
    size_t data = 0;
    size_t end = 0;
  };
  std::vector<Record> records;
  std::string bytes;

  bool empty() const { return records.empty(); }
  void clear() {
    records.clear();
    bytes.clear();
  }
  void add(uint64_t id, uint64_t ts, std::string_view agent, std::string_view kind, std::string_view text,
           std::string_view data) {
    Record r{.id = id, .ts = ts, .agent = bytes.size()};
    bytes += agent;
    r.kind = bytes.size();
    bytes += kind;
    r.text = bytes.size();
    bytes += text;
    r.data = bytes.size();
    bytes += data;
    r.end = bytes.size();
    records.push_back(r);
  }
  // About what their lines will take.
  size_t line_bytes() const { return bytes.size() + 96 * records.size(); }
};

// One project's event log: writes and the swap of a slimmed copy take `lock`. The file is open only
// while a write runs (hundreds of members must not hold descriptors for it). `held` keeps whole
// lines numbered but not written yet, and `held_records` the records numbered after them, whose
// lines are made when they are written (a reading thread's, see runner::LogBatch); a record is
// numbered and held under `pending` alone, so a reader goes on while its lines before are
// written. `failing` is set from a failed append until one succeeds again, so a full disk is
// reported once; `notice` is the owner's notice of it, told once the lock is let go.
struct LogFile {
  // Held across the write itself (and the emit of what was written): the log's lines and the
  // page's events must keep the order of their ids, which only one writer at a time can give.
  Mutex lock;
  // Taken only for a moment: to number a record and hold its line, or to take the lines held.
  Mutex pending ACQUIRED_AFTER(lock);
  std::string held GUARDED_BY(pending);
  HeldRecords held_records GUARDED_BY(pending);
  HeldRecords spare_records GUARDED_BY(pending);  // empty, its room kept for the next ones
  bool failing GUARDED_BY(lock) = false;
  std::optional<std::string> notice GUARDED_BY(lock);
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
};

struct State {
  Guarded<std::map<std::string, MemberRun>> runs;  // project id + "/" + member id
  Guarded<std::set<std::string>> paused;           // project ids
  Guarded<std::map<std::string, LoggedPrompt>> logged_prompts;
  Guarded<std::map<std::string, Limit>> limits;  // provider + ":" + account
  Guarded<std::map<std::string, std::shared_ptr<agents::SharedStdin>>> live_stdin;
  Guarded<std::map<std::string, std::vector<Inbox>>> mid_turn;
  Guarded<std::set<std::string>> flagged_accounts;  // provider + ":" + account
  Guarded<std::map<std::string, PendingApproval>> approvals;
  Guarded<std::map<std::string, uint32_t>> transient_failures;  // failures counted per member
  // Project id → its log's own lock; the table's lock is only held to find a record.
  Guarded<std::map<std::string, std::shared_ptr<LogFile>, std::less<>>> log_files;
  std::atomic<bool> hold_turns{false};
  // From the start until the usage counters are counted from the logs; no turn starts meanwhile.
  std::atomic<bool> usage_counting{false};
  std::atomic<uint64_t> message_counter{0};  // message ids; 0 until the first one
  // OpenRouter models turned away by the provider: model → until when (Unix ms).
  Guarded<std::map<std::string, uint64_t, std::less<>>> turned_away_models;
  Guarded<std::map<std::vector<std::string>, FolderUse>> folder_uses;  // by the folder's path components
  Guarded<std::map<std::string, uint64_t>> closing_questions_asked;    // member key → id of the text asked about
  Guarded<PendingHold> pending_hold;
  // pending.json is there but did not read at the start (no descriptor left, an I/O error): the hold
  // stays and each save tries the reading again, so the saved messages are never written over.
  std::atomic<bool> pending_unread{false};
  // Saved messages of members a configuration that could not be read hides: written back as they were.
  Guarded<std::map<std::string, Json>> unseen_pending;
  std::atomic<bool> gemini_crew_registered{false};  // the crew server is (being) registered with Gemini
  // One write of pending.json at a time, outside every lock; the newest snapshot lands last.
  SaveFlight pending_saves;
  // The snapshot taken as the desk closes; once set, every later round writes it and nothing else.
  Guarded<std::optional<std::string>> last_pending;
};

// The runner's state in the shared state, made on first use.
State& state_of(app::AppState& app);

// Registry key of a member.
std::string member_key(std::string_view team, std::string_view member);

// Every limit of the table, as get_state and the "limits" event list them.
Json limits_json(app::AppState& state);

// The records of every pending approval, as get_state and the "approvals" event list them.
Json approval_records(app::AppState& state);

// True when the limits table parks the provider's active account (claude: active_claude, codex:
// active_codex, the others: the empty account). Busy back-offs do not count. Takes the
// configuration lock, then the limits lock, one after the other.
bool provider_parked(app::AppState& state, config::Provider provider);

// The members' usage tallies rebuilt from the event logs in `logs_dir` (and the usage index kept
// beside them brought up to date). Nothing when `stop` comes first: what was read by then is kept
// in the index, so the next count goes on from there.
std::optional<std::map<std::string, UsageTally>> count_usage(const std::filesystem::path& logs_dir,
                                                             const std::stop_token& stop);
std::map<std::string, UsageTally> usage_from_logs(const std::filesystem::path& logs_dir);
// Adds the tallies of the state's logs to the members' runs, on the caller's thread.
void load_usage(app::AppState& state);
// The desk's start: counts the logs on a thread of its own while turns wait (a turn would log
// totals and meet the budgets on a half count); refused when no thread is to be had, and then
// nothing waits.
Result<void> start_usage_count(app::AppState& state);
// The count is in: adds `tallies` to the members' runs and, when a count was under way, ends it,
// emits "usage_counted" {status} and kicks every member.
void take_usage_count(app::AppState& state, const std::map<std::string, UsageTally>& tallies);
// True while the start's usage count is under way.
bool usage_counting(app::AppState& state);

}  // namespace molvane::runner
