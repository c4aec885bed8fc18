// Row edits by key. Values always travel as bound parameters, never spliced into the text.
#include "db/edits.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

std::string invalid_key() { return tr("key ไม่ถูกต้อง", "Invalid key"); }

std::string no_primary_key() {
  return tr("ตารางนี้ไม่มี primary key จึงแก้ทีละแถวไม่ได้ ใช้หน้าคำสั่ง SQL แทน",
            "This table has no primary key, so its rows cannot be edited one by one. Use the SQL command tab instead.");
}

std::string changed_rows_text(uint64_t n) {
  return not_thai() ? fmt::format(
                          "{} rows were changed (expected 1). The data may have changed in the meantime; reload and "
                          "try again.",
                          n)
                    : fmt::format("แก้ได้ {} แถว (คาดว่า 1) — ข้อมูลอาจเปลี่ยนไปแล้ว ลองโหลดใหม่", n);
}

Result<uint64_t> sqlite_execute(SqlSession& s, std::string_view text, const std::vector<SqlParam>& params) {
  sqlite3* db = s.sqlite->db;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, nullptr) != SQLITE_OK)
    return fail(timeout_text(err_text(sqlite3_errmsg(db))));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, sqlite3_finalize);
  if (!st) return fail(std::string("SQL is empty or comment only"));
  int needed = sqlite3_bind_parameter_count(st.get());
  if (static_cast<size_t>(needed) != params.size())
    return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), needed));
  for (size_t i = 0; i < params.size(); ++i) {
    int at = static_cast<int>(i) + 1;
    int rc = params[i] ? sqlite3_bind_text64(st.get(), at, params[i]->data(), params[i]->size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8)
                       : sqlite3_bind_null(st.get(), at);
    if (rc != SQLITE_OK) return fail(err_text(sqlite3_errmsg(db)));
  }
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(timeout_text(err_text(sqlite3_errmsg(db))));
  }
  return static_cast<uint64_t>(sqlite3_changes64(db));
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

Result<uint64_t> pg_execute(SqlSession& s, std::string_view text, const std::vector<SqlParam>& params) {
  if (text.find('\0') != std::string_view::npos)
    return fail(tr("คำสั่งมีอักขระ NUL", "The statement holds a NUL character"));
  std::string sql = numbered_placeholders(text);
  // libpq takes each value NUL-ended: a NUL inside is dropped rather than cutting the value short.
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(params.size());
  for (const SqlParam& p : params) {
    if (!p) {
      values.push_back(nullptr);
      continue;
    }
    std::string t = *p;
    std::erase(t, '\0');
    texts.push_back(std::move(t));
    values.push_back(texts.back().c_str());
  }
  PGresult* res =
      PQexecParams(s.pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
    std::string error =
        primary ? fmt::format("{}: {}", severity ? severity : "ERROR", primary) : std::string(PQerrorMessage(s.pg));
    PQclear(res);
    std::erase(error, '\n');
    return fail(timeout_text(err_text(error)));
  }
  uint64_t n = parse_count(PQcmdTuples(res)).value_or(0);
  PQclear(res);
  return n;
}

Result<SqlSession> open_for_edit(app::AppState& state, std::string_view team, std::string_view conn,
                                 std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  SqlSession session =
      TRY(sql_connect(target.conn, target.password, target.folder, ReadGuard::off, page_time_limit_secs));
  // A quoted name that is no column must fail, not turn into a text that matches nothing.
  if (session.engine == Engine::sqlite) sqlite3_db_config(session.sqlite->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  session.end_on(std::move(stop));
  return session;
}

// The table view reads the row number as "__rowid__" only for a table without a primary key: in a
// key of a table whose primary key has a column of that name, the member is that column.
Result<KeyClause> edit_key(SqlSession& session, std::string_view table, const Json& key) {
  RowidMember rowid = RowidMember::row_number;
  if (key.is_object() && key.contains("__rowid__")) {
    Json columns = TRY(list_columns(session, table));
    for (const Json& c : columns)
      if (c.value("name", "") == "__rowid__" && c.value("pk", false)) rowid = RowidMember::column;
  }
  return key_where(session.engine, key, rowid);
}

Result<void> plain(SqlSession& session, std::string_view text) {
  TRY(run_sql(session, text));
  return ok();
}

}  // namespace

SqlParam to_param(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

Result<KeyClause> key_where(Engine engine, const Json& key, RowidMember rowid) {
  if (!key.is_object()) return fail(invalid_key());
  if (key.empty()) return fail(no_primary_key());
  KeyClause out;
  for (const auto& [name, value] : key.items()) {
    std::string column =
        name == "__rowid__" && rowid == RowidMember::row_number ? std::string("rowid") : quote_ident(engine, name);
    if (!out.where.empty()) out.where += " AND ";
    if (value.is_null()) {
      out.where += column + " IS NULL";
    } else {
      out.where += column + " = ?";
      out.params.push_back(to_param(value));
    }
  }
  return out;
}

std::string numbered_placeholders(std::string_view text) {
  std::string out;
  char quote = 0;
  int n = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote closes and opens again: the same outcome
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '?') {
      out += fmt::format("${}", ++n);
      continue;
    }
    out += c;
  }
  return out;
}

Result<uint64_t> execute_with_params(SqlSession& session, std::string_view text, const std::vector<SqlParam>& params) {
  switch (session.engine) {
    case Engine::sqlite:
      return sqlite_execute(session, text, params);
    case Engine::mysql:
      return mysql_execute(session, text, params);
    case Engine::postgres:
      return pg_execute(session, text, params);
  }
  return fail(std::string("no session"));
}

Result<uint64_t> delete_row(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                            const Json& key, std::stop_token stop) {
  SqlSession session = TRY(open_for_edit(state, team, conn, std::move(stop)));
  KeyClause clause = TRY(edit_key(session, table, key));
  return execute_with_params(session, fmt::format("DELETE FROM {} WHERE {}", quote_table(session, table), clause.where),
                             clause.params);
}

Result<uint64_t> update_cell(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                             const Json& key, std::string_view column, const Json& value, std::stop_token stop) {
  SqlSession session = TRY(open_for_edit(state, team, conn, std::move(stop)));
  KeyClause clause = TRY(edit_key(session, table, key));
  std::vector<SqlParam> params{to_param(value)};
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  std::string text = fmt::format("UPDATE {} SET {} = ? WHERE {}", quote_table(session, table),
                                 quote_ident(session.engine, column), clause.where);
  // One transaction: a key that matched several rows (or none) leaves the table as it was.
  TRY(plain(session, session.engine == Engine::mysql ? "START TRANSACTION" : "BEGIN"));
  Result<uint64_t> changed = execute_with_params(session, text, params);
  if (changed && *changed == 1) {
    TRY(plain(session, "COMMIT"));
    return changed;
  }
  (void)plain(session, "ROLLBACK");  // the answer is the failure below; the session is closed next
  if (!changed) return changed;
  return fail(changed_rows_text(*changed));
}

}  // namespace molvane::db
