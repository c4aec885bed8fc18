#pragma once
// The databases' shared side and the page's jobs: finding a project's connection, the SQL session
// every SQL engine opens (db/sqlite, db/postgres, db/mysql), running statements with the 2000-row
// cap, the table page, the read check, the registry of running statements that the page can stop,
// and the connection test and object list. Each engine's own part is behind db::Engine
// (db/engine.hpp); Redis and MongoDB live in db/redis and db/mongo.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"

typedef struct pg_conn PGconn;
typedef struct st_mysql MYSQL;

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

class Engine;
class SqlEngine;
struct SqliteLink;  // db/sqlite/sqlite.hpp

// ---- finding and opening ------------------------------------------------------------------------

struct DbTarget {
  config::DbConn conn;
  std::optional<std::string> password;
  std::string folder;  // the project's folder: relative SQLite paths start there
};

// The project `team` and its first connection whose id or name is `conn`; the password is read
// from the secret named by the connection's id after the configuration lock is let go.
Result<DbTarget> find_db_conn(app::AppState& state, std::string_view team, std::string_view conn);

// The host for a client call: the default when empty, the brackets of an IPv6 address removed.
std::string client_host(std::string_view host);

// One line for a client's error; the display form "MySqlError { … }" is reduced to its inside.
std::string err_text(std::string_view text);
// `text` with every occurrence of the password masked, so no error line ever carries it: as it is,
// URL-encoded (either case of hex) and as one line.
std::string without_password(std::string text, const std::optional<std::string>& password);
// A client's message as one line: line ends become spaces, blanks at both ends go.
std::string one_line(std::string_view text);
// "Database type … is not supported in the table view": what a kind without SQL answers there.
std::string unsupported_kind(std::string_view kind);
// libpq takes a statement as a NUL-ended text and SQLite stops reading at a NUL: anything after it
// (a LIMIT, the rest of a filter) would silently be left out.
Result<void> no_nul(std::string_view text);
// `name` with every `quote` doubled.
std::string doubled(std::string_view name, char quote);
// An SQL string literal.
std::string sql_literal(std::string_view text);
// Milliseconds on the steady clock.
int64_t steady_ms();

// What ends a running statement from another thread (a cancel request, a KILL, an interrupt); made
// by the engine when it connects.
class RunStop {
 public:
  virtual ~RunStop() = default;
  virtual void stop() const = 0;
};

// One open SQL session, owned by one job; closed when dropped. The engine that opened it reads the
// client handle that is its own.
class SqlSession {
 public:
  SqlSession() = default;
  SqlSession(SqlSession&& other) noexcept;
  SqlSession& operator=(SqlSession&& other) noexcept;
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  ~SqlSession();

  const SqlEngine* engine = nullptr;
  bool read_only = false;
  std::shared_ptr<SqliteLink> sqlite;
  MYSQL* mysql = nullptr;
  PGconn* pg = nullptr;
  std::shared_ptr<const RunStop> stopper;  // for the registry of running statements
  // The connection's password: the statement runners mask it in every error the server sends (a
  // hostile one may quote it back).
  std::optional<std::string> password;

  // From now on a stop asked through `stop` ends whatever the session waits for: the socket to the
  // server is shut down (a stalled server never answers a cancel) or SQLite is interrupted.
  void end_on(std::stop_token stop);

 private:
  void close();
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

// The result with the session's password masked in its error: every runner of a session's
// statements passes what it answers through this.
template <typename T>
Result<T> masked(const SqlSession& session, Result<T> result) {
  if (!result) return fail(without_password(std::move(result.error()), session.password));
  return result;
}

inline constexpr uint64_t page_time_limit_secs = 300;
// The session of the connection's engine; a kind without SQL is refused. A stop asked through
// `stop` ends the connecting.
Result<SqlSession> sql_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                               const std::string& folder, ReadGuard guard, uint64_t limit_secs,
                               std::stop_token stop = {});

// ---- statements ---------------------------------------------------------------------------------

inline constexpr size_t max_rows = 2000;

// How much of an answer is kept while its rows are read: at most `rows` rows, `cell_bytes` of one
// cell (a longer one ends in "…" and its full size) and `answer_bytes` of all its cells (the answer
// stops there and says it was cut).
struct AnswerBound {
  size_t rows = max_rows;
  size_t cell_bytes = size_t{1} << 20;
  size_t answer_bytes = size_t{32} << 20;
};
// The owner's page. A member's read is smaller: its tool answer shows 30,000 characters of it.
inline constexpr AnswerBound page_bound{};
inline constexpr AnswerBound member_bound{.rows = max_rows, .cell_bytes = 64u << 10, .answer_bytes = 128u << 10};

struct QueryRows {
  std::optional<uint64_t> affected;
  std::vector<std::string> columns;
  std::vector<Json> rows;  // each an array of cells
  bool truncated = false;  // rows past the bound's count came and were left out
  bool cut = false;        // the answer reached its bytes: rows past them or a cell's end left out
  std::vector<std::pair<size_t, size_t>> cut_cells;  // (row, column) of each cell cut short
};

// Keeps an answer's rows within its bound while they are read, one row held at a time: each cell
// cut to what is left of its bound, rows refused past the count or the bytes (and the answer says
// which).
class RowKeeper {
 public:
  RowKeeper(QueryRows& out, const AnswerBound& bound) : out_(out), bound_(bound) {}
  // A row has come: whether it is kept (its cells follow, then end_row). A row refused marks the
  // answer truncated or cut.
  bool take_row();
  // A text cell: valid UTF-8 (invalid bytes replaced), its first bytes and "… (N bytes)" past its bound.
  void text(std::string_view bytes);
  // A cell the engine made (a number, null, a short note such as "<blob 9 bytes>").
  void value(Json cell);
  void end_row();
  // Rows that may still be kept, and bytes.
  size_t rows_left() const { return out_.rows.size() < bound_.rows ? bound_.rows - out_.rows.size() : 0; }
  size_t bytes_left() const { return used_ < bound_.answer_bytes ? bound_.answer_bytes - used_ : 0; }
  // The bytes kept per row so far (at least 1).
  size_t row_bytes() const { return out_.rows.empty() ? 1 : std::max<size_t>(1, used_ / out_.rows.size()); }
  // No further row will be kept: a reader that can stop asking for rows does.
  bool full() const { return out_.truncated || out_.cut; }

 private:
  QueryRows& out_;
  AnswerBound bound_;
  size_t used_ = 0;
  Json row_;
};

// One statement on the session (PostgreSQL read-only: one statement only, between "BEGIN READ
// ONLY" and "ROLLBACK"; otherwise the simple query, whose last result is the answer), within the
// page's bound. The password is masked in what it says.
Result<QueryRows> run_sql(SqlSession& session, std::string_view text);
// The same within `bound`.
Result<QueryRows> run_sql_rows(SqlSession& session, std::string_view text, const AnswerBound& bound);
std::string timeout_text(std::string_view error);
// A typed statement: PostgreSQL reads through a cursor, in batches no larger than what the bound
// still takes; everything else through run_sql.
Result<QueryRows> run_typed_sql(SqlSession& session, std::string_view prepared, const AnswerBound& bound);

Json list_to_json(const QueryRows& rows);

// One parameter of a statement: SQL NULL or a text.
using SqlParam = std::optional<std::string>;

// ---- listing and the table page -----------------------------------------------------------------

Result<Json> list_sql_objects(SqlSession& session);
Result<Json> list_columns(SqlSession& session, std::string_view table);
std::string quote_table(const SqlSession& session, std::string_view table);

struct PageAsk {
  std::string table;
  uint64_t offset = 0;
  uint64_t limit = 0;
  std::string order;
  bool desc = false;
  std::string filter;
};
// One page of a table's rows. It counts nothing (counting a big table costs more than its page): its
// "total" is the count count_rows keeps for the table and filter, null when none is kept.
Result<Json> table_page(app::AppState& state, std::string_view team, std::string_view conn, const PageAsk& ask,
                        std::stop_token stop = {});
// The rows of the table that the filter keeps, counted once per table and filter and kept until a
// change through the desk (forget_counts) or for kept_count_ms.
// Registered under `run` (when given) as a statement is, so that the owner's stop ends it.
Result<uint64_t> count_rows(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                            std::string_view filter, const std::optional<std::string>& run = std::nullopt,
                            std::stop_token stop = {});
inline constexpr int64_t kept_count_ms = 60'000;
// Drops the kept row counts of the database the target reaches, through any connection.
void forget_counts(app::AppState& state, const DbTarget& target);

Result<std::string> test_connection(app::AppState& state, std::string_view team, std::string_view conn,
                                    std::stop_token stop);
Result<Json> list_objects(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop);

// ---- the read check -----------------------------------------------------------------------------

bool reads_only(std::string_view kind, std::string_view text);
// The check of an SQL statement.
bool sql_reads_only(std::string_view text);
// The first word of a text: blanks and "(" off its front, lower-cased, up to a blank or ";".
std::string first_word_of(std::string_view text);
bool has_write_stage(const Json& value);
// Letters, digits and "_" make the words of a statement; anything outside ASCII counts as a letter.
bool is_sql_word_char(char32_t c);

// ---- running statements and stopping them -------------------------------------------------------

struct StatementAsk {
  std::string text;
  ReadGuard guard = ReadGuard::off;
  uint64_t limit_secs = page_time_limit_secs;
  std::optional<std::string> run;
  AnswerBound bound = page_bound;
};
Result<Json> run_statement(app::AppState& state, std::string_view team, std::string_view conn, const StatementAsk& ask,
                           std::stop_token stop);
// One typed SQL statement on a session of its own, registered under `ask.run` so that the page can
// stop it.
Result<Json> sql_statement(app::AppState& state, const SqlEngine& engine, const DbTarget& target,
                           const StatementAsk& ask, std::stop_token stop);
// Puts a fresh entry (not connected, not stopped) under `run` and gives its generation; none when a
// run under that id is still there (its stop would be lost).
std::optional<uint64_t> register_run(app::AppState& state, const std::string& run);
// Removes the entry of `run` when it is still the one made by the registration `generation`.
void forget_run(app::AppState& state, const std::string& run, uint64_t generation);

// One statement's time in the registry, for every engine: registered under the ask's run id (when it
// has one) from construction to destruction. Its token is what the statement's waits watch: it is
// asked when the job stops, or when the owner's stop finds the run still waiting after its engine's
// own stop (a cancel, a KILL) had its grace, so the connection is ended from the stopping thread.
class RunScope {
 public:
  RunScope(app::AppState& state, const std::optional<std::string>& run, std::stop_token job);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Fails when another run under the same id is still running: this one is not registered, and is
  // not to run.
  Result<void> admitted() const;
  // After connecting: the engine's own stop, tried first. False when the owner already asked to stop.
  bool attach(std::shared_ptr<const RunStop> stopper);
  // Whether the owner asked this run to stop.
  bool stopped() const;

 private:
  struct Forward {
    std::stop_source to;
    void operator()() const noexcept { to.request_stop(); }
  };
  app::AppState& state_;
  std::optional<std::string> run_;
  uint64_t generation_ = 0;
  bool refused_ = false;
  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> on_job_, on_end_;
};

// How long the owner's stop waits for a run: its engine's own stop has `stop_grace_ms`, then the
// connection is ended, and the whole stop answers within `stop_limit_ms`.
inline constexpr int64_t stop_grace_ms = 500;
inline constexpr int64_t stop_limit_ms = 2000;
// Stops the run and waits within stop_limit_ms for it to end: true only when it ended; false when no
// such run is known or it still runs.
bool stop_statement(app::AppState& state, const std::string& run);
bool db_stop_job(app::AppState& state, const std::string& run);
// Ends every running statement's connection at once and sends the engines' own stops (the desk is
// closing): waits for no run.
void stop_all_statements(app::AppState& state);

// ---- structure records --------------------------------------------------------------------------

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool primary = false;
};
enum class Language { thai, other };
void write_indexes(Json& table, const std::vector<IndexInfo>& indexes);
void push_check(Json& checks, Language language, std::string_view level, std::string_view table, std::string_view thai,
                std::string_view english);
bool fk_row_order(const Json& a, const Json& b);

}  // namespace molvane::db
