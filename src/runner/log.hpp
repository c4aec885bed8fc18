#pragma once
// The per-project event log, logs/<project id>.jsonl, and the live "event" stream: one operation
// records every event (append_event); readers take the tail of a log from its end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/facts.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "runner/state.hpp"

namespace molvane::runner {

namespace fs = std::filesystem;

// One record of a project's log and of the "event" stream.
struct LogEvent {
  uint64_t id = 0;
  uint64_t ts = 0;
  std::string team;
  std::string agent;
  std::string kind;
  std::string text;
  Json data;  // null when there are none
};

// {id, ts, team, agent, kind, text, data}, all seven always, in that order.
Json log_event_json(const LogEvent& event);
// The record's line in the file, without the line feed: compact, UTF-8 kept as it is.
std::string log_line(const LogEvent& event);

// logs_dir / (team + ".jsonl"); an error when the id is not a plain name ("", "/", "\\", "..", NUL).
Result<fs::path> log_path(const fs::path& logs_dir, std::string_view team);

// The project's log record (its lock and what waits to be written), made on first use. Never null.
std::shared_ptr<LogFile> log_file_of(app::AppState& state, std::string_view team);
// Appends `line` (whole lines, each ending in its line feed) to the project's log, opened (and
// created) for this write only. A failed or short write leaves the file as it was before it, and a
// last line left without its line feed is closed first, so every record stays a line of its own.
Result<void> append_to_log(app::AppState& state, LogFile& file, std::string_view team, std::string_view line)
    REQUIRES(file.lock);

// Numbers, dates, logs and emits one event; moves a trailing next-step marker of a "text" into
// data.next; runs the usage reactions and the turn-end relay. Never fails: an unwritable log (or a
// project id that is not a plain name) loses the line, everything else still happens. Any thread;
// takes the project's log lock only around the write, so call it without holding other locks of the
// state. Within one log the ids rise in the file's order and the page hears of them in that order.
uint64_t append_event(app::AppState& state, std::string_view team, std::string_view agent, std::string_view kind,
                      std::string text, Json data = nullptr);

// While one lives on a thread (a reader of an agent's output), that thread's log events are
// numbered and wait in their log's record, and are written with one write, then sent to the page:
// by the batch's own writer thread when hand_off() runs (the reader calls it before it waits for
// more output) and once 64 KiB wait, so the reader goes on meanwhile; on this thread, after
// whatever the writer has under way, when flush() runs, before anything else of the thread reaches
// the page, before a usage record, and when it goes. Another thread's event for the same log
// writes what waits before its own. The turn-end relay still hears of each as it comes.
class LogBatch final : public app::EmitBarrier {
 public:
  explicit LogBatch(app::AppState& state);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Every line of this batch so far is written and sent when it returns.
  void flush();
  // The same for every log but `kept`, whose lines stay held.
  void flush_except(const LogFile& kept);
  // The lines held so far go to the batch's writer, which writes and sends them soon; no wait.
  void hand_off();
  void before_emit() override { flush(); }

  // For append_event: the log record now holds a line of this batch.
  void note_held(std::string_view team, const std::shared_ptr<LogFile>& file);
  // The project's log record, looked up once for the batch (the records live as long as the state);
  // null for an id that is not a plain name.
  const std::shared_ptr<LogFile>* file_of(std::string_view team);
  app::AppState& state() const { return state_; }

 private:
  struct Writer;
  void write_out(std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> held);

  app::AppState& state_;
  LogBatch* outer_;
  app::EmitBarrier* outer_barrier_;
  std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> held_;
  std::vector<std::pair<std::string, std::shared_ptr<LogFile>>> files_;
  std::unique_ptr<Writer> writer_;  // started by the first hand-off
};

// Writes the lines `file` holds, then sends them to the page; a line held after it took them waits
// for the next write. The first failure after a success is
// said on standard error and left in `file.notice` for the owner (append_event and LogBatch tell it).
void write_held_lines(app::AppState& state, LogFile& file, std::string_view team) REQUIRES(file.lock);

// The last `limit` records of a log, oldest first, read backwards in 256 KiB blocks until more
// than `limit` line feeds are seen, or 64 MiB were read (the line cut there is not given).
// `bytes_read` tells how much of the file was touched.
struct LogTail {
  std::vector<Json> events;
  uint64_t bytes_read = 0;
};
// With `part`, only the records whose line holds it are parsed and given (a quick look for what
// the caller needs, within the same last `limit` lines).
LogTail read_tail_of(const fs::path& log_file, uint64_t limit, std::string_view part = {});
// The same lines unparsed, oldest first, each given to `visit` (valid UTF-8, without its line feed);
// the bytes read, 0 (and no line) when the log is missing or a read failed.
uint64_t each_tail_line(const fs::path& log_file, uint64_t limit, std::string_view part,
                        const std::function<void(std::string_view line)>& visit);
// The project's last records (up to `limit`, those holding `part` when it is given), oldest first;
// empty when the log is missing, unreadable or the id is not a plain name.
std::vector<Json> read_log_tail(const fs::path& logs_dir, std::string_view team, uint64_t limit,
                                std::string_view part = {});

// How far back a start looks for the records of answered batches: the end of a turn is recorded
// just before its batch leaves pending.json, so a crash leaves it among the log's last records.
constexpr uint64_t answered_lookback = 2000;
// The ids of the messages whose turn's answer is on record ("answered" in a "usage" record's data)
// among the project's last `answered_lookback` records, by member.
std::map<std::string, std::set<uint64_t>> answered_messages(const fs::path& logs_dir, std::string_view team);

// Deletes the project's log (failures ignored) and forgets its logged prompts.
void clear_log(app::AppState& state, std::string_view team);
// Drops every logged_prompts entry of the project.
void forget_logged_prompts(app::AppState& state, std::string_view team);

// The context size the member's run state knows; 0 without one.
uint64_t cached_context(app::AppState& state, std::string_view team, std::string_view member);
// The cached size, else the "turn.context" of the member's newest "usage" record among the last 2000.
uint64_t member_context(app::AppState& state, std::string_view team, std::string_view member);
// Records the member's context size (creating its run state when missing).
void set_member_context(app::AppState& state, std::string_view team, std::string_view member, uint64_t tokens);

// The standing instructions a "prompt" record stands for, following "system_at" references
// (at most 8 of them). None for a missing file, an unknown id or a broken or too long chain.
std::optional<std::string> find_prompt_system(const fs::path& log_file, uint64_t id, unsigned depth = 0);

}  // namespace molvane::runner
