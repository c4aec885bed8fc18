#pragma once
// The database engine's SQL side and its page jobs: finding a project's connection, opening a
// PostgreSQL, MySQL/MariaDB or SQLite session, running statements with the 2000-row cap, the table
// page, the read check, the registry of running statements that the page can stop, and the
// connection test and object list (Redis and MongoDB through db/redis.hpp and db/mongo.hpp).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/thread_safety.hpp"
#include "db/redis.hpp"

typedef struct pg_conn PGconn;
typedef struct pg_cancel PGcancel;
typedef struct st_mysql MYSQL;
typedef struct sqlite3 sqlite3;

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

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
// `text` with every occurrence of the password masked, so no error line ever carries it.
std::string without_password(std::string text, const std::optional<std::string>& password);

enum class Engine { sqlite, mysql, postgres };

struct MysqlOptions {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  bool tls = false;
  unsigned connect_timeout_secs = 8;
  unsigned read_timeout_secs = 0;  // 0: a read waits as long as the statement may run
};
MysqlOptions mysql_options(const config::DbConn& conn, const std::optional<std::string>& password);
// Opens a MySQL/MariaDB connection with the options; multi-statements are never asked for.
Result<MYSQL*> mysql_open(const MysqlOptions& options);

// The open SQLite connection, shared with the registry so that a stop can interrupt it from another
// thread; `open` says whether it still is.
struct SqliteLink {
  sqlite3* db = nullptr;             // set once at opening, closed by the session
  int64_t deadline_ms = 0;           // the session's end, on the steady clock
  std::atomic<bool> stopped{false};  // the job was asked to stop: every statement from now on ends
  Mutex mutex;
  bool open GUARDED_BY(mutex) = false;
};

// PostgreSQL's cancel token: where the backend runs and its process id and secret key.
struct PgCancel {
  std::string host;  // as the client connects (no brackets)
  uint16_t port = 5432;
  int32_t pid = 0;
  int32_t key = 0;
  bool tls = false;
  bool known = false;               // the key could be read from the client
  std::shared_ptr<PGcancel> plain;  // libpq's own, for a connection without TLS
};

// One open SQL session, owned by one job; closed when dropped.
class SqlSession {
 public:
  SqlSession() = default;
  SqlSession(SqlSession&& other) noexcept;
  SqlSession& operator=(SqlSession&& other) noexcept;
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  ~SqlSession();

  Engine engine = Engine::sqlite;
  bool read_only = false;
  std::shared_ptr<SqliteLink> sqlite;
  MYSQL* mysql = nullptr;
  PGconn* pg = nullptr;
  PgCancel cancel;  // PostgreSQL only

  // From now on a stop asked through `stop` ends whatever the session waits for: the socket to the
  // server is shut down (a stalled server never answers a cancel) or SQLite is interrupted.
  void end_on(std::stop_token stop);

 private:
  void close();
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

inline constexpr uint64_t page_time_limit_secs = 300;
Result<SqlSession> sql_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                               const std::string& folder, ReadGuard guard, uint64_t limit_secs);
// "SET SESSION TRANSACTION READ ONLY", its result read to the end.
Result<void> set_read_only_session(MYSQL* mysql);

// ---- statements ---------------------------------------------------------------------------------

inline constexpr size_t max_rows = 2000;

struct QueryRows {
  std::optional<uint64_t> affected;
  std::vector<std::string> columns;
  std::vector<Json> rows;  // each an array of cells
  bool truncated = false;
};
// One statement on the session (PostgreSQL read-only: one statement only, between "BEGIN READ
// ONLY" and "ROLLBACK"; otherwise the simple query, whose last result is the answer).
Result<QueryRows> run_sql(SqlSession& session, std::string_view text);
// The same, keeping at most `cap` rows (run_sql keeps max_rows).
Result<QueryRows> run_sql_rows(SqlSession& session, std::string_view text, size_t cap);
std::string timeout_text(std::string_view error);
// A typed statement: PostgreSQL reads through a cursor, so that at most 2001 rows leave the server;
// everything else through run_sql.
Result<QueryRows> run_typed_sql(SqlSession& session, std::string_view prepared);

Json list_to_json(const QueryRows& rows);

// ---- listing and the table page -----------------------------------------------------------------

Result<Json> list_sql_objects(SqlSession& session);
Result<Json> list_columns(SqlSession& session, std::string_view table);
std::string quote_ident(Engine engine, std::string_view name);
std::string quote_table(const SqlSession& session, std::string_view table);

struct PageAsk {
  std::string table;
  uint64_t offset = 0;
  uint64_t limit = 0;
  std::string order;
  bool desc = false;
  std::string filter;
};
Result<Json> table_page(app::AppState& state, std::string_view team, std::string_view conn, const PageAsk& ask,
                        std::stop_token stop = {});

Result<std::string> test_connection(app::AppState& state, std::string_view team, std::string_view conn,
                                    std::stop_token stop);
Result<Json> list_objects(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop);

// ---- the read check -----------------------------------------------------------------------------

bool reads_only(std::string_view kind, std::string_view text);
bool has_write_stage(const Json& value);
// Letters, digits and "_" make the words of a statement; anything outside ASCII counts as a letter.
bool is_sql_word_char(char32_t c);

// ---- running statements and stopping them -------------------------------------------------------

struct StatementAsk {
  std::string text;
  ReadGuard guard = ReadGuard::off;
  uint64_t limit_secs = page_time_limit_secs;
  std::optional<std::string> run;
};
Result<Json> run_statement(app::AppState& state, std::string_view team, std::string_view conn, const StatementAsk& ask,
                           std::stop_token stop);
// Puts a fresh entry (not connected, not stopped) under `run`, replacing any; gives its generation.
uint64_t register_run(app::AppState& state, const std::string& run);
// Removes the entry of `run` when it is still the one made by the registration `generation`.
void forget_run(app::AppState& state, const std::string& run, uint64_t generation);
// Marks the run stopped and asks its engine to stop; false when no such run is known.
bool stop_statement(app::AppState& state, const std::string& run);
bool db_stop_job(app::AppState& state, const std::string& run);
// Stops every running statement (the desk is closing).
void stop_all_statements(app::AppState& state);
// Sends PostgreSQL's cancel request for the token: over TLS (SSLRequest first, the server's
// certificate and name verified) when the connection uses TLS, else in plain text.
void send_pg_cancel(const PgCancel& token);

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
