// Opening SQL sessions and running one statement on them, with the same cell rules everywhere.
#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "app/state.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string unsupported_kind(std::string_view kind) {
  return not_thai() ? fmt::format("Database type {} is not supported in the table view", kind)
                    : fmt::format("ตารางยังไม่รองรับฐานข้อมูลชนิด {}", kind);
}

// A client's message as one line: line ends become spaces, blanks at both ends go.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (out.find("  ") != std::string::npos) out = replace_all(out, "  ", " ");
  return std::string(trim(out));
}

std::string pg_result_error(const PGresult* res, PGconn* pg) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return err_text(fmt::format("{}: {}", severity ? severity : "ERROR", one_line(primary)));
  return err_text(one_line(pg ? PQerrorMessage(pg) : "connection lost"));
}

bool pg_command(PGconn* pg, const char* sql, std::string* error = nullptr) {
  PGresult* res = PQexec(pg, sql);
  auto status = PQresultStatus(res);
  bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  if (!good && error) *error = pg_result_error(res, pg);
  PQclear(res);
  return good;
}

// The cancel key lives in libpq's cancel object, which version 15 exposes only to PQcancel (plain
// text). Its layout starts with the server's address and then the backend's pid and key; the pid is
// checked against PQbackendPID before the key is trusted.
struct PgCancelHead {
  struct {
    struct sockaddr_storage addr;
    socklen_t salen;
  } raddr;  // libpq's SockAddr, padded as a struct of its own
  int be_pid;
  int be_key;
};

PgCancel pg_cancel_token(PGconn* pg, const std::string& host, uint16_t port, bool tls) {
  PgCancel token;
  token.host = host;
  token.port = port;
  token.pid = PQbackendPID(pg);
  token.tls = tls;
  if (PGcancel* c = PQgetCancel(pg)) {
    PgCancelHead head{};
    std::memcpy(&head, c, sizeof head);
    if (head.be_pid == token.pid && token.pid != 0) {
      token.key = head.be_key;
      token.known = true;
    }
    token.plain = std::shared_ptr<PGcancel>(c, PQfreeCancel);
  }
  return token;
}

void add_pg_rows(const PGresult* res, QueryRows& out, size_t cap = max_rows) {
  int cols = PQnfields(res);
  int n = PQntuples(res);
  for (int r = 0; r < n; ++r) {
    if (out.rows.size() >= cap) {
      out.truncated = true;
      return;
    }
    Json row = Json::array();
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, r, c))
        row.push_back(nullptr);
      else
        row.push_back(to_valid_utf8(std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c))));
    }
    out.rows.push_back(std::move(row));
  }
}

void take_pg_columns(const PGresult* res, QueryRows& out) {
  out.columns.clear();
  out.rows.clear();
  for (int c = 0; c < PQnfields(res); ++c) out.columns.push_back(to_valid_utf8(PQfname(res, c)));
}

// libpq takes a statement as a NUL-ended text and SQLite stops reading at a NUL: anything after it
// (a LIMIT, the rest of a filter) would silently be left out.
Result<void> no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(tr("คำสั่งมีอักขระ NUL", "The statement holds a NUL character"));
  return ok();
}

// One row (single-row mode) or the end of a result set into `out`; a new set replaces the rows of
// the one before. `in_set` says whether rows of the current set have come.
void take_pg_rows(const PGresult* res, QueryRows& out, bool& in_set, size_t cap) {
  if (!in_set) take_pg_columns(res, out);
  in_set = PQresultStatus(res) == PGRES_SINGLE_TUPLE;
  add_pg_rows(res, out, cap);
}

bool is_rows(ExecStatusType status) { return status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK; }

Result<QueryRows> pg_run(SqlSession& s, std::string_view text, size_t cap) {
  TRY(no_nul(text));
  QueryRows out;
  std::string sql(text);
  // Rows come one at a time (single-row mode): past the cap they are read and dropped, never held.
  bool in_set = false;
  if (s.read_only) {
    // One statement through the extended protocol: a text such as "SELECT 1; COMMIT; DELETE ..."
    // is refused by the server instead of leaving the read-only transaction.
    std::string error;
    if (!pg_command(s.pg, "BEGIN READ ONLY", &error)) return fail(timeout_text(error));
    Result<QueryRows> answer = out;
    if (!PQsendQueryParams(s.pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      answer = fail(timeout_text(pg_result_error(nullptr, s.pg)));
    } else {
      (void)PQsetSingleRowMode(s.pg);
      while (PGresult* res = PQgetResult(s.pg)) {
        auto status = PQresultStatus(res);
        if (!answer) {
          // the first error is the answer; the rest is read to the end
        } else if (is_rows(status)) {
          take_pg_rows(res, *answer, in_set, cap);
        } else if (status == PGRES_COMMAND_OK) {
          answer->affected = parse_count(PQcmdTuples(res));
        } else if (status != PGRES_EMPTY_QUERY) {
          answer = fail(timeout_text(pg_result_error(res, s.pg)));
        }
        PQclear(res);
      }
    }
    (void)pg_command(s.pg, "ROLLBACK");  // its own failure changes nothing: no change was made
    return answer;
  }
  if (!PQsendQuery(s.pg, sql.c_str())) return fail(timeout_text(pg_result_error(nullptr, s.pg)));
  (void)PQsetSingleRowMode(s.pg);
  std::optional<std::string> error;
  std::optional<uint64_t> last_count;
  while (PGresult* res = PQgetResult(s.pg)) {
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
        take_pg_rows(res, out, in_set, cap);
        break;
      case PGRES_TUPLES_OK:
        take_pg_rows(res, out, in_set, cap);
        last_count = parse_count(PQcmdTuples(res));
        break;
      case PGRES_COMMAND_OK:
        last_count = parse_count(PQcmdTuples(res));
        break;
      case PGRES_EMPTY_QUERY:
        break;
      default:
        in_set = false;
        if (!error) error = pg_result_error(res, s.pg);
    }
    PQclear(res);
  }
  if (error) return fail(timeout_text(*error));
  if (out.columns.empty()) out.affected = last_count.value_or(0);
  return out;
}

Result<QueryRows> mysql_run(SqlSession& s, std::string_view text, size_t cap) {
  if (mysql_real_query(s.mysql, text.data(), text.size()) != 0)
    return fail(timeout_text(err_text(mysql_error(s.mysql))));
  QueryRows out;
  // Rows are read as they come (a procedure's SELECT is not held to sql_select_limit): those past
  // the cap are read and dropped by mysql_free_result, never held.
  MYSQL_RES* res = mysql_use_result(s.mysql);
  if (!res) {
    if (mysql_field_count(s.mysql) != 0) return fail(timeout_text(err_text(mysql_error(s.mysql))));
    out.affected = mysql_affected_rows(s.mysql);
  } else {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) out.columns.push_back(to_valid_utf8({fields[i].name, fields[i].name_length}));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (out.rows.size() >= cap) {
        out.truncated = true;
        break;
      }
      unsigned long* lengths = mysql_fetch_lengths(res);
      Json cells = Json::array();
      for (unsigned i = 0; i < n; ++i) {
        if (!row[i]) {
          cells.push_back(nullptr);
          continue;
        }
        std::string_view bytes(row[i], lengths[i]);
        if (is_valid_utf8(bytes))
          cells.push_back(std::string(bytes));
        else
          cells.push_back(fmt::format("<binary {} bytes>", bytes.size()));
      }
      out.rows.push_back(std::move(cells));
    }
    bool broken = mysql_errno(s.mysql) != 0;  // the rows ended with an error, not at their end
    std::string error = broken ? err_text(mysql_error(s.mysql)) : "";
    mysql_free_result(res);
    if (broken) return fail(timeout_text(error));
  }
  // Anything further of the text (a procedure's results) is read and dropped.
  while (mysql_next_result(s.mysql) == 0)
    if (MYSQL_RES* more = mysql_use_result(s.mysql)) mysql_free_result(more);
  return out;
}

Json sqlite_cell(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st, c));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, c);
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      return to_valid_utf8(std::string_view(p ? p : "", sqlite3_column_bytes(st, c)));
    }
    case SQLITE_BLOB:
      return fmt::format("<blob {} bytes>", sqlite3_column_bytes(st, c));
    default:
      return nullptr;
  }
}

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

Result<QueryRows> sqlite_run(SqlSession& s, std::string_view text, size_t cap) {
  TRY(no_nul(text));  // SQLite too ends a statement at a NUL
  sqlite3* db = s.sqlite->db;
  auto error = [&] { return fail(timeout_text(err_text(sqlite3_errmsg(db)))); };
  Stmt stmt;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt.st, &tail) != SQLITE_OK) return error();
  if (!stmt.st) return fail(std::string("SQL is empty or comment only"));
  const char* end = text.data() + text.size();
  while (tail && tail < end) {
    Stmt next;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next.st, &rest) != SQLITE_OK) return error();
    if (next.st) return fail(std::string("Multiple statements provided"));
    if (rest == tail) break;
    tail = rest;
  }
  if (int n = sqlite3_bind_parameter_count(stmt.st); n > 0)
    return fail(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n));
  QueryRows out;
  int cols = sqlite3_column_count(stmt.st);
  for (int c = 0; c < cols; ++c) {
    const char* name = sqlite3_column_name(stmt.st, c);
    out.columns.push_back(to_valid_utf8(name ? name : ""));
  }
  for (;;) {
    int rc = sqlite3_step(stmt.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return error();
    if (cols == 0) continue;
    if (out.rows.size() >= cap) {
      out.truncated = true;  // the rest is never computed
      break;
    }
    Json row = Json::array();
    for (int c = 0; c < cols; ++c) row.push_back(sqlite_cell(stmt.st, c));
    out.rows.push_back(std::move(row));
  }
  if (cols == 0) out.affected = static_cast<uint64_t>(sqlite3_changes64(db));
  return out;
}

// The part of a PostgreSQL statement that a cursor is declared for, when it is a plain read.
std::optional<std::string> cursor_part(std::string_view prepared) {
  std::string significant = trim_unicode(prepared);
  while (!significant.empty() &&
         (significant.back() == ';' || std::isspace(static_cast<unsigned char>(significant.back()))))
    significant.pop_back();
  if (significant.find(';') != std::string::npos) return std::nullopt;
  std::u32string s = utf8_decode(significant);
  size_t i = 0;
  for (;;) {
    while (i < s.size() && is_unicode_space(s[i])) ++i;
    if (s.compare(i, 2, U"--") == 0) {
      size_t nl = s.find(U'\n', i);
      i = nl == std::u32string::npos ? s.size() : nl + 1;
    } else if (s.compare(i, 2, U"/*") == 0) {
      size_t end = s.find(U"*/", i + 2);
      i = end == std::u32string::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  while (i < s.size() && (s[i] == '(' || is_unicode_space(s[i]))) ++i;
  std::string word;
  for (; i < s.size() && is_sql_word_char(s[i]); ++i)
    word += static_cast<char>(s[i] < 0x80 ? std::tolower(static_cast<int>(s[i])) : '?');
  if (word == "select" || word == "with" || word == "values" || word == "table") return significant;
  return std::nullopt;
}

// A read through a cursor, so that no more than 2001 rows ever leave the server.
Result<QueryRows> cursor_run(SqlSession& s, const std::string& part, const std::string& prepared) {
  std::string declare = "DECLARE molvane_rows NO SCROLL CURSOR FOR " + part + "\n";
  bool declared = pg_command(s.pg, s.read_only ? "BEGIN READ ONLY" : "BEGIN");
  if (declared) {
    // One statement through the extended protocol: the typed text cannot end the transaction.
    PGresult* res = PQexecParams(s.pg, declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    declared = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
  }
  if (!declared) {
    (void)pg_command(s.pg, "ROLLBACK");  // nothing was changed; its own failure does not matter
    return run_sql(s, prepared);
  }
  PGresult* res = PQexec(s.pg, fmt::format("FETCH FORWARD {} FROM molvane_rows", max_rows + 1).c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::string error = pg_result_error(res, s.pg);
    PQclear(res);
    (void)pg_command(s.pg, "ROLLBACK");  // the error is the answer
    return fail(timeout_text(error));
  }
  QueryRows out;
  take_pg_columns(res, out);
  add_pg_rows(res, out);
  PQclear(res);
  if (s.read_only) {
    (void)pg_command(s.pg, "ROLLBACK");  // a read-only run never commits
  } else {
    std::string error;
    if (!pg_command(s.pg, "CLOSE molvane_rows", &error) || !pg_command(s.pg, "COMMIT", &error)) {
      (void)pg_command(s.pg, "ROLLBACK");  // the error is the answer
      return fail(timeout_text(error));
    }
  }
  return out;
}

// Whether `path`, every link followed, lies inside `folder` (itself resolved).
bool resolves_inside(const fs::path& path, const std::string& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

int sqlite_progress(void* p) {
  auto* link = static_cast<SqliteLink*>(p);
  return link->stopped.load() || steady_ms() > link->deadline_ms ? 1 : 0;
}

}  // namespace

// ---- finding ------------------------------------------------------------------------------------

Result<DbTarget> find_db_conn(app::AppState& state, std::string_view team, std::string_view conn) {
  DbTarget target;
  {
    auto config = state.config.lock();
    const config::Team* found = nullptr;
    for (const auto& t : config->teams)
      if (t.id == team) {
        found = &t;
        break;
      }
    if (!found) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    const config::DbConn* db = nullptr;
    for (const auto& d : found->dbs)
      if (d.id == conn || d.name == conn) {
        db = &d;
        break;
      }
    if (!db) return fail(tr("ไม่พบการเชื่อมต่อฐานข้อมูล", "Database connection not found"));
    target.conn = *db;
    target.folder = found->cwd;
  }
  target.password = state.secrets.get(target.conn.id);
  return target;
}

std::string client_host(std::string_view host) {
  if (host.empty()) return "127.0.0.1";
  if (host.front() == '[' && host.size() >= 2) return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string err_text(std::string_view text) {
  if (text.size() >= 15 && starts_with(text, "MySqlError { ") && ends_with(text, " }"))
    return std::string(text.substr(13, text.size() - 15));
  return std::string(text);
}

std::string without_password(std::string text, const std::optional<std::string>& password) {
  if (password && !password->empty()) text = replace_all(std::move(text), *password, "***");
  return text;
}

// ---- sessions -----------------------------------------------------------------------------------

SqlSession::SqlSession(SqlSession&& other) noexcept { *this = std::move(other); }

SqlSession& SqlSession::operator=(SqlSession&& other) noexcept {
  if (this != &other) {
    close();
    engine = other.engine;
    read_only = other.read_only;
    sqlite = std::move(other.sqlite);
    mysql = std::exchange(other.mysql, nullptr);
    pg = std::exchange(other.pg, nullptr);
    cancel = other.cancel;
    on_stop_ = std::move(other.on_stop_);
  }
  return *this;
}

SqlSession::~SqlSession() { close(); }

void SqlSession::end_on(std::stop_token stop) {
  PGconn* p = pg;
  MYSQL* m = mysql;
  std::shared_ptr<SqliteLink> link = sqlite;
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(stop), [p, m, link] {
    // The client stays open until the callback is gone (close() drops it first), so the socket is ours.
    if (p && PQsocket(p) >= 0) ::shutdown(PQsocket(p), SHUT_RDWR);
    if (m && mysql_get_socket(m) >= 0) ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
    if (link) {
      link->stopped = true;  // an interrupt reaches only a statement already running
      MutexLock g(link->mutex);
      if (link->open) sqlite3_interrupt(link->db);
    }
  });
}

void SqlSession::close() {
  on_stop_.reset();  // waits for a stop that is being run on another thread
  if (sqlite) {
    MutexLock g(sqlite->mutex);
    if (sqlite->open) {
      sqlite->open = false;
      sqlite3_progress_handler(sqlite->db, 0, nullptr, nullptr);
      sqlite3_close_v2(sqlite->db);
    }
  }
  sqlite.reset();
  if (mysql) mysql_close(std::exchange(mysql, nullptr));
  if (pg) PQfinish(std::exchange(pg, nullptr));
}

MysqlOptions mysql_options(const config::DbConn& conn, const std::optional<std::string>& password) {
  MysqlOptions o;
  o.host = client_host(conn.host);
  o.port = conn.port ? conn.port : 3306;
  o.user = conn.user;
  o.password = password;
  if (!conn.database.empty()) o.database = conn.database;
  o.tls = conn.tls;
  return o;
}

Result<MYSQL*> mysql_open(const MysqlOptions& o) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return fail(std::string("out of memory"));
  unsigned timeout = o.connect_timeout_secs;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (unsigned io = o.read_timeout_secs; io > 0) {
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A server must not be able to ask for the owner's files.
  unsigned no_local = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local);
  if (o.tls) {
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  // No CLIENT_MULTI_STATEMENTS: one text is one statement. CLIENT_FOUND_ROWS: an UPDATE counts the
  // rows it matched, so writing a cell's current value again is the one row it meant.
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password ? o.password->c_str() : nullptr,
                          o.database ? o.database->c_str() : nullptr, o.port, nullptr, CLIENT_FOUND_ROWS)) {
    std::string e = without_password(err_text(mysql_error(m)), o.password);
    mysql_close(m);
    return fail(e);
  }
  return m;
}

Result<void> set_read_only_session(MYSQL* mysql) {
  static constexpr std::string_view sql = "SET SESSION TRANSACTION READ ONLY";
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return fail(err_text(mysql_error(mysql)));
  if (MYSQL_RES* res = mysql_store_result(mysql)) mysql_free_result(res);
  return ok();
}

Result<SqlSession> sql_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                               const std::string& folder, ReadGuard guard, uint64_t limit_secs) {
  SqlSession s;
  s.read_only = guard == ReadGuard::on;
  if (conn.kind == "sqlite") {
    fs::path path(conn.path);
    bool relative = !path.is_absolute();
    if (relative) path = fs::path(folder) / path;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      return fail(fill_positional(tr("ไม่พบไฟล์ฐานข้อมูล: {}", "Database file not found: {}"), {path.string()}));
    // A FIFO would block the open for good, a device would feed it without end.
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
      return fail(fill_positional(tr("ไม่ใช่ไฟล์ฐานข้อมูล: {}", "Not a database file: {}"), {path.string()}));
    // A relative path names a file of the project: a link planted there must not lead elsewhere.
    if (relative && !resolves_inside(path, folder))
      return fail(fill_positional(
          tr("ไฟล์ฐานข้อมูลอยู่นอกโฟลเดอร์โปรเจกต์: {}", "The database file is outside the project folder: {}"),
          {path.string()}));
    s.engine = Engine::sqlite;
    auto link = std::make_shared<SqliteLink>();
    int flags = (s.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      std::string e = err_text(db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return fail(e);
    }
    link->db = db;
    link->deadline_ms = steady_ms() + static_cast<int64_t>(limit_secs) * 1000;
    sqlite3_progress_handler(db, 10000, sqlite_progress, link.get());
    {
      MutexLock g(link->mutex);
      link->open = true;
    }
    s.sqlite = std::move(link);
    return s;
  }
  if (conn.kind == "postgres") {
    if (!valid_db_host(conn.host)) return fail(invalid_host_text());
    s.engine = Engine::postgres;
    std::string host = client_host(conn.host);
    uint16_t port = conn.port ? conn.port : 5432;
    std::string port_text = std::to_string(port);
    std::string user = conn.user.empty() ? "postgres" : conn.user;
    std::vector<const char*> keys = {"host", "port", "user", "connect_timeout", "client_encoding", "sslmode"};
    std::vector<const char*> values = {
        host.c_str(), port_text.c_str(), user.c_str(), "8", "UTF8", conn.tls ? "verify-full" : "disable"};
    if (conn.tls) {
      keys.push_back("sslrootcert");
      values.push_back("/etc/ssl/certs/ca-certificates.crt");
    }
    if (password) {
      keys.push_back("password");
      values.push_back(password->c_str());
    }
    if (!conn.database.empty()) {
      keys.push_back("dbname");
      values.push_back(conn.database.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: the database name is only ever a name, never connection settings.
    s.pg = PQconnectdbParams(keys.data(), values.data(), 0);
    if (!s.pg) return fail(std::string("out of memory"));
    if (PQstatus(s.pg) != CONNECTION_OK)
      return fail(without_password(err_text(one_line(PQerrorMessage(s.pg))), password));
    std::string error;
    if (!pg_command(s.pg, "SET standard_conforming_strings = on", &error)) return fail(error);
    if (!pg_command(s.pg, fmt::format("SET statement_timeout = {}", limit_secs * 1000).c_str(), &error))
      return fail(error);
    s.cancel = pg_cancel_token(s.pg, host, port, conn.tls);
    return s;
  }
  if (conn.kind == "mysql") {
    if (!valid_db_host(conn.host)) return fail(invalid_host_text());
    s.engine = Engine::mysql;
    s.mysql = TRY(mysql_open(mysql_options(conn, password)));
    // MySQL takes the first, MariaDB the second; each refuses the other's, which is fine.
    for (const std::string& sql : {fmt::format("SET SESSION max_execution_time = {}", limit_secs * 1000),
                                   fmt::format("SET SESSION max_statement_time = {}", limit_secs),
                                   std::string("SET SESSION sql_select_limit = 2001")}) {
      if (mysql_real_query(s.mysql, sql.data(), sql.size()) == 0) {
        if (MYSQL_RES* res = mysql_store_result(s.mysql)) mysql_free_result(res);
      }
    }
    if (s.read_only) TRY(set_read_only_session(s.mysql));
    return s;
  }
  return fail(unsupported_kind(conn.kind));
}

// ---- running ------------------------------------------------------------------------------------

Result<QueryRows> run_sql(SqlSession& session, std::string_view text) { return run_sql_rows(session, text, max_rows); }

Result<QueryRows> run_sql_rows(SqlSession& session, std::string_view text, size_t cap) {
  switch (session.engine) {
    case Engine::sqlite:
      return sqlite_run(session, text, cap);
    case Engine::postgres:
      return pg_run(session, text, cap);
    case Engine::mysql:
      return mysql_run(session, text, cap);
  }
  return fail(std::string("no session"));
}

std::string timeout_text(std::string_view error) {
  std::string lower = ascii_lower(error);
  for (std::string_view phrase :
       {"interrupted", "statement timeout", "max_statement_time", "maximum statement execution time"})
    if (lower.find(phrase) != std::string::npos)
      return fmt::format("{} ({})",
                         tr("หยุดแล้ว: คำสั่งทำงานนานเกินกำหนด (5 นาทีสำหรับของคุณ, 1 นาทีสำหรับของสมาชิกทีม)",
                            "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a "
                            "team member's)"),
                         error);
  return std::string(error);
}

Result<QueryRows> run_typed_sql(SqlSession& session, std::string_view prepared) {
  if (session.engine == Engine::postgres) {
    TRY(no_nul(prepared));
    if (auto part = cursor_part(prepared)) return cursor_run(session, *part, std::string(prepared));
  }
  return run_sql(session, prepared);
}

Json list_to_json(const QueryRows& rows) {
  Json out = Json::object();
  out["columns"] = rows.columns;
  out["rows"] = rows.rows;
  out["affected"] = rows.affected ? Json(*rows.affected) : Json(nullptr);
  out["truncated"] = rows.truncated;
  return out;
}

}  // namespace molvane::db
