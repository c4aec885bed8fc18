// Row edits by key. Values always travel as bound parameters, never spliced into the text.
#include "db/edits.hpp"

#include <fmt/format.h>

#include <memory>

#include "core/text.hpp"
#include "db/engine.hpp"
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

Result<SqlSession> open_for_edit(const DbTarget& target, std::stop_token stop) {
  SqlSession session =
      TRY(sql_connect(target.conn, target.password, target.folder, ReadGuard::off, page_time_limit_secs, stop));
  session.engine->prepare_for_edit(session);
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
  return key_where(*session.engine, key, rowid);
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

Result<KeyClause> key_where(const SqlEngine& engine, const Json& key, RowidMember rowid) {
  if (!key.is_object()) return fail(invalid_key());
  if (key.empty()) return fail(no_primary_key());
  KeyClause out;
  for (const auto& [name, value] : key.items()) {
    std::string column =
        name == "__rowid__" && rowid == RowidMember::row_number ? std::string("rowid") : engine.quote_ident(name);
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
  if (!session.engine) return fail(std::string("no session"));
  return masked(session, session.engine->execute(session, text, params));
}

Result<uint64_t> delete_row(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                            const Json& key, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  SqlSession session = TRY(open_for_edit(target, std::move(stop)));
  KeyClause clause = TRY(edit_key(session, table, key));
  auto deleted = execute_with_params(
      session, fmt::format("DELETE FROM {} WHERE {}", quote_table(session, table), clause.where), clause.params);
  forget_counts(state, target);
  return deleted;
}

Result<uint64_t> update_cell(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                             const Json& key, std::string_view column, const Json& value, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  SqlSession session = TRY(open_for_edit(target, std::move(stop)));
  KeyClause clause = TRY(edit_key(session, table, key));
  std::vector<SqlParam> params{to_param(value)};
  params.insert(params.end(), clause.params.begin(), clause.params.end());
  std::string text = fmt::format("UPDATE {} SET {} = ? WHERE {}", quote_table(session, table),
                                 session.engine->quote_ident(column), clause.where);
  // One transaction: a key that matched several rows (or none) leaves the table as it was.
  TRY(plain(session, session.engine->begin_text()));
  Result<uint64_t> changed = execute_with_params(session, text, params);
  if (changed && *changed == 1) {
    TRY(plain(session, "COMMIT"));
    // A changed value may take its row into a filter or out of it.
    forget_counts(state, target);
    return changed;
  }
  (void)plain(session, "ROLLBACK");  // the answer is the failure below; the session is closed next
  if (!changed) return changed;
  return fail(changed_rows_text(*changed));
}

}  // namespace molvane::db
