#include "db/mysql/mysql.hpp"

#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

Result<QueryRows> mysql_run(SqlSession& s, std::string_view text, const AnswerBound& bound) {
  if (mysql_real_query(s.mysql, text.data(), text.size()) != 0)
    return fail(timeout_text(err_text(mysql_error(s.mysql))));
  QueryRows out;
  RowKeeper keep(out, bound);
  // Rows are read as they come (a procedure's SELECT is not held to sql_select_limit): those past
  // the bound are read and dropped by mysql_free_result, never held.
  MYSQL_RES* res = mysql_use_result(s.mysql);
  if (!res) {
    if (mysql_field_count(s.mysql) != 0) return fail(timeout_text(err_text(mysql_error(s.mysql))));
    out.affected = mysql_affected_rows(s.mysql);
  } else {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) out.columns.push_back(to_valid_utf8({fields[i].name, fields[i].name_length}));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (!keep.take_row()) break;
      unsigned long* lengths = mysql_fetch_lengths(res);
      for (unsigned i = 0; i < n; ++i) {
        if (!row[i]) {
          keep.value(nullptr);
          continue;
        }
        std::string_view bytes(row[i], lengths[i]);
        if (is_valid_utf8(bytes))
          keep.text(bytes);
        else
          keep.value(fmt::format("<binary {} bytes>", bytes.size()));
      }
      keep.end_row();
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

Result<uint64_t> mysql_execute(SqlSession& s, std::string_view text, const std::vector<SqlParam>& params) {
  std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> st(mysql_stmt_init(s.mysql), mysql_stmt_close);
  if (!st) return fail(std::string("out of memory"));
  auto error = [&] { return fail(timeout_text(err_text(mysql_stmt_error(st.get())))); };
  if (mysql_stmt_prepare(st.get(), text.data(), text.size()) != 0) return error();
  if (mysql_stmt_param_count(st.get()) != params.size())
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(),
                            mysql_stmt_param_count(st.get())));
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    if (!params[i]) {
      binds[i].buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    lengths[i] = params[i]->size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i]->data());
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data())) return error();
  if (mysql_stmt_execute(st.get()) != 0) return error();
  return static_cast<uint64_t>(mysql_stmt_affected_rows(st.get()));
}

Result<void> read_mysql(SqlSession& session, std::vector<SchemaTable>& tables) {
  // The session caps every SELECT; structure is read whole (the setting answers no rows).
  (void)TRY(run_sql(session, "SET SESSION sql_select_limit = DEFAULT"));
  TRY(give_rows(session, tables,
                "SELECT table_name, column_name, column_type, is_nullable, column_key, column_default FROM "
                "information_schema.columns WHERE table_schema = DATABASE() ORDER BY table_name, ordinal_position",
                [](SchemaTable& t, const Json& row) {
                  t.columns.push_back({cell_text(at(row, 1)), cell_text(at(row, 2)), cell_opt_text(at(row, 5)),
                                       cell_text(at(row, 4)) == "PRI", cell_text(at(row, 3)) == "YES"});
                }));
  TRY(give_rows(
      session, tables,
      "SELECT table_name, constraint_name, column_name, referenced_table_name, referenced_column_name FROM "
      "information_schema.key_column_usage WHERE table_schema = DATABASE() AND referenced_table_name IS "
      "NOT NULL ORDER BY table_name, constraint_name, ordinal_position",
      [](SchemaTable& t, const Json& row) {
        if (SchemaRelation* r = find_named(t.relations, cell_text(at(row, 1)))) {
          r->columns.push_back(cell_text(at(row, 2)));
          r->to.push_back(cell_text(at(row, 4)));
        } else {
          t.relations.push_back(
              {cell_text(at(row, 1)), {cell_text(at(row, 2))}, cell_text(at(row, 3)), {cell_text(at(row, 4))}});
        }
      }));
  return give_rows(
      session, tables,
      "SELECT table_name, index_name, non_unique, column_name FROM information_schema.statistics WHERE "
      "table_schema = DATABASE() ORDER BY table_name, index_name = 'PRIMARY' DESC, index_name, "
      "seq_in_index",
      [](SchemaTable& t, const Json& row) {
        std::string column = at(row, 3).is_null() ? "(expr)" : cell_text(at(row, 3));
        std::string name = cell_text(at(row, 1));
        if (SchemaIndex* i = find_named(t.indexes, name)) {
          i->columns.push_back(std::move(column));
        } else {
          bool primary = name == "PRIMARY";
          t.indexes.push_back({std::move(name), {std::move(column)}, cell_text(at(row, 2)) == "0", primary});
        }
      });
}

// A KILL answers at once; a server that does not is not waited for (the run's own connection is
// ended after the stop's grace anyway, and the exit joins this connection's thread).
class MysqlStop final : public RunStop {
 public:
  MysqlStop(MysqlOptions options, unsigned long thread_id)
      : options_(std::move(options)), thread_id_(static_cast<uint32_t>(thread_id)) {
    options_.connect_timeout_secs = 2;
    options_.read_timeout_secs = 2;
  }
  void stop() const override {
    if (auto second = mysql_open(options_)) {
      std::string sql = fmt::format("KILL QUERY {}", thread_id_);
      (void)mysql_real_query(*second, sql.data(), sql.size());  // the run sees the outcome itself
      mysql_close(*second);
    }
  }

 private:
  MysqlOptions options_;
  uint32_t thread_id_ = 0;
};

// What a read may not call, although a read-only transaction lets it: the server's files, the
// command runners an administrator may have added as functions, session locks and sequences.
constexpr auto mysql_effect_functions = std::to_array<std::string_view>(
    {"load_file", "sys_exec", "sys_eval", "sys_bineval", "sys_get", "sys_set", "do_system", "get_lock", "release_lock",
     "release_all_locks", "nextval", "setval"});

class Mysql final : public SqlEngine {
 public:
  std::string_view kind() const override { return "mysql"; }
  uint16_t default_port() const override { return 3306; }

  bool has_url_scheme(std::string_view scheme) const override {
    return scheme == "mysql" || scheme == "mysql2" || scheme == "mariadb";
  }
  bool made_from_image(std::string_view name) const override {
    return starts_with(name, "mysql") || starts_with(name, "mariadb");
  }
  Login container_login(const std::map<std::string, std::string>& env, const Json&) const override {
    Login login;
    login.user = first_set(env, "MYSQL_USER", "MARIADB_USER");
    if (!login.user.empty()) {
      login.password = first_set(env, "MYSQL_PASSWORD", "MARIADB_PASSWORD");
    } else {
      login.user = "root";
      login.password = first_set(env, "MYSQL_ROOT_PASSWORD", "MARIADB_ROOT_PASSWORD");
    }
    login.database = first_set(env, "MYSQL_DATABASE", "MARIADB_DATABASE");
    return login;
  }

  Result<SqlSession> open(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                          std::stop_token stop) const override {
    const config::DbConn& conn = target.conn;
    const std::optional<std::string>& password = target.password;
    SqlSession s;
    s.engine = this;
    s.read_only = guard == ReadGuard::on;
    if (!valid_db_host(conn.host)) return fail(invalid_host_text());
    s.mysql = TRY(mysql_open(mysql_options(conn, password), stop));
    // The session's settings wait on the server too: a stop from here shuts the socket.
    s.end_on(stop);
    // MySQL takes the first, MariaDB the second; each refuses the other's, which is fine.
    for (const std::string& sql : {fmt::format("SET SESSION max_execution_time = {}", limit_secs * 1000),
                                   fmt::format("SET SESSION max_statement_time = {}", limit_secs),
                                   std::string("SET SESSION sql_select_limit = 2001")}) {
      if (mysql_real_query(s.mysql, sql.data(), sql.size()) == 0) {
        if (MYSQL_RES* res = mysql_store_result(s.mysql)) mysql_free_result(res);
      }
    }
    if (s.read_only) TRY(set_read_only_session(s.mysql));
    s.stopper = std::make_shared<MysqlStop>(mysql_options(conn, password), mysql_thread_id(s.mysql));
    return s;
  }

  void close(SqlSession& session) const override {
    if (session.mysql) mysql_close(std::exchange(session.mysql, nullptr));
  }

  std::function<void()> breaker(const SqlSession& session) const override {
    // The client stays open until the callback is gone (close() drops it first), so the socket is ours.
    return [m = session.mysql] {
      if (m && mysql_get_socket(m) >= 0) ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
    };
  }

  Result<QueryRows> run(SqlSession& session, std::string_view text, const AnswerBound& bound) const override {
    return mysql_run(session, text, bound);
  }

  Result<uint64_t> execute(SqlSession& session, std::string_view text,
                           const std::vector<SqlParam>& params) const override {
    return mysql_execute(session, text, params);
  }

  std::string quote_ident(std::string_view name) const override { return "`" + doubled(name, '`') + "`"; }

  // A MariaDB sequence is listed among the tables, yet it has no rows to page and no key to find.
  std::string_view objects_sql() const override {
    return "SELECT table_name, LOWER(table_type) FROM information_schema.tables WHERE table_schema = DATABASE() "
           "AND table_type <> 'SEQUENCE' ORDER BY table_name";
  }

  Result<Json> columns(SqlSession& session, std::string_view table) const override {
    std::string literal = "'" + doubled(replace_all(std::string(table), "\\", "\\\\"), '\'') + "'";
    std::string sql =
        "SELECT column_name, column_type, column_key FROM information_schema.columns WHERE table_schema = "
        "DATABASE() AND table_name = " +
        literal + " ORDER BY ordinal_position";
    QueryRows rows = TRY(run(session, sql, page_bound));
    Json out = Json::array();
    for (const Json& row : rows.rows) {
      auto cell = [&](size_t i) { return i < row.size() ? row[i] : Json(); };
      out.push_back(Json{{"name", cell(0)}, {"type", cell(1)}, {"pk", cell(2) == "PRI"}});
    }
    return out;
  }

  Result<void> read_structure(SqlSession& session, std::vector<SchemaTable>& tables) const override {
    return read_mysql(session, tables);
  }

  // InnoDB gives every foreign key an index of its own.
  bool indexes_relations() const override { return true; }
  std::string_view begin_text() const override { return "START TRANSACTION"; }

  // Whether a backslash escapes in a string is the server's sql_mode: the text is read both ways.
  std::vector<SqlLexing> lexings() const override {
    SqlLexing lexing{.hash_comments = true, .dash_comment_needs_blank = true, .names_fold_accents = true};
    SqlLexing escaped = lexing;
    escaped.backslash_escapes = true;
    return {lexing, escaped};
  }
  std::span<const std::string_view> effect_functions() const override { return mysql_effect_functions; }
};

const Mysql mysql;

}  // namespace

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

Result<MYSQL*> mysql_open(const MysqlOptions& o, const std::stop_token& stop) {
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
  // Connected without blocking in the client (the statements after block as usual), so that a stop
  // or the connect limit leaves a server that accepts and never answers.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  // No CLIENT_MULTI_STATEMENTS: one text is one statement. CLIENT_FOUND_ROWS: an UPDATE counts the
  // rows it matched, so writing a cell's current value again is the one row it meant.
  MYSQL* connected = nullptr;
  int waits = mysql_real_connect_start(&connected, m, o.host.c_str(), o.user.c_str(),
                                       o.password ? o.password->c_str() : nullptr,
                                       o.database ? o.database->c_str() : nullptr, o.port, nullptr, CLIENT_FOUND_ROWS);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.connect_timeout_secs);
  bool stopped = false;
  while (waits != 0) {
    int fd = static_cast<int>(mysql_get_socket(m));
    short events =
        static_cast<short>(((waits & MYSQL_WAIT_READ) ? POLLIN : 0) | ((waits & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                           ((waits & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
    auto until = deadline;
    if (waits & MYSQL_WAIT_TIMEOUT)
      until =
          std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m)));
    short came = 0;
    SocketWait waited = stopped ? SocketWait::stopped : wait_socket(fd, events, until, stop, &came);
    if (waited == SocketWait::timed_out && (waits & MYSQL_WAIT_TIMEOUT) && until < deadline) {
      waits = mysql_real_connect_cont(&connected, m, MYSQL_WAIT_TIMEOUT);
      continue;
    }
    if (waited != SocketWait::ready) {
      // Stopped, or past the limit with the client still waiting: its socket is shut, so that what
      // it reads or writes next fails and the connecting comes to its end.
      stopped = stopped || waited == SocketWait::stopped;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      waits = mysql_real_connect_cont(&connected, m, (waits & MYSQL_WAIT_TIMEOUT) ? MYSQL_WAIT_TIMEOUT : waits);
      continue;
    }
    int ready = ((came & POLLIN) ? MYSQL_WAIT_READ : 0) | ((came & POLLOUT) ? MYSQL_WAIT_WRITE : 0) |
                ((came & POLLPRI) ? MYSQL_WAIT_EXCEPT : 0);
    // An error or a hang-up: the client reads or writes to find it out.
    if (ready == 0) ready = waits & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    waits = mysql_real_connect_cont(&connected, m, ready);
  }
  if (!connected || stopped) {
    std::string e = stopped ? connect_stopped_text() : without_password(err_text(mysql_error(m)), o.password);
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

const SqlEngine& mysql_engine() { return mysql; }

}  // namespace molvane::db
