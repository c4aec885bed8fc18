// Tables and views, their columns, one page of a table's rows, and the structure records.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/facts.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/engine.hpp"
#include "db/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

std::optional<uint64_t> count_of(const Json& cell) {
  if (cell.is_number_unsigned()) return cell.get<uint64_t>();
  if (cell.is_number_integer()) {
    auto v = cell.get<int64_t>();
    return v >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(v)) : std::nullopt;
  }
  if (!cell.is_string()) return std::nullopt;
  std::string_view t = cell.get_ref<const std::string&>();
  if (starts_with(t, "+")) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parse_count(t);
}

int64_t key_part(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.get<uint64_t>());
  return 0;
}

}  // namespace

std::string quote_table(const SqlSession& session, std::string_view table) {
  return session.engine->quote_table(table);
}

Result<Json> list_sql_objects(SqlSession& session) {
  if (!session.engine) return fail(std::string("no session"));
  QueryRows rows = TRY(run_sql(session, session.engine->objects_sql()));
  Json out = Json::array();
  for (const Json& row : rows.rows) {
    const Json& kind = row.size() > 1 ? row[1] : Json();
    bool view = kind.is_string() && kind.get_ref<const std::string&>().find("view") != std::string::npos;
    out.push_back(Json{{"name", row.empty() ? Json() : row[0]}, {"kind", view ? "view" : "table"}});
  }
  return out;
}

Result<Json> list_columns(SqlSession& session, std::string_view table) {
  if (!session.engine) return fail(std::string("no session"));
  return masked(session, session.engine->columns(session, table));
}

namespace {

// The database a connection reaches: two connections to it (in one project or two) see the same
// rows, so a change through either drops the counts of both.
std::string database_key(const DbTarget& target) {
  const config::DbConn& c = target.conn;
  Json key = Json::array({c.kind, c.host, c.port, c.database, c.path, target.folder});
  return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Everything that decides what a count counts: the database, the user it is read as, the table and
// the filter.
std::string count_key(const DbTarget& target, std::string_view table, std::string_view filter) {
  Json key = Json::array({database_key(target), target.conn.user, table, trim_unicode(filter)});
  return key.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The count kept for the key, when it is still fresh; `changes` gets the changes seen so far.
std::optional<uint64_t> kept_count(State& db, const std::string& key, int64_t now, uint64_t* changes = nullptr) {
  MutexLock g(db.counts_mutex);
  if (changes) *changes = db.count_changes;
  if (auto it = db.counts.find(key); it != db.counts.end() && now - it->second.at_ms < kept_count_ms)
    return it->second.total;
  return std::nullopt;
}

// Enough for every table and filter an owner pages through; past it the oldest go first.
constexpr size_t kept_counts_cap = 512;

}  // namespace

Result<Json> table_page(app::AppState& state, std::string_view team, std::string_view conn, const PageAsk& ask,
                        std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = engine_for(target.conn.kind);
  if (!engine) return fail(unsupported_kind(target.conn.kind));
  Json page = TRY(engine->table_page(target, ask, std::move(stop)));
  std::string key = count_key(target, ask.table, ask.filter);
  // Read after the rows: a change through the desk meanwhile has dropped what no longer holds.
  std::optional<uint64_t> kept = kept_count(state_of(state), key, facts_of(state).clock->monotonic_ms());
  page["total"] = kept ? Json(*kept) : Json(nullptr);
  return page;
}

Result<uint64_t> count_rows(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                            std::string_view filter, const std::optional<std::string>& run, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = engine_for(target.conn.kind);
  if (!engine) return fail(unsupported_kind(target.conn.kind));
  State& db = state_of(state);
  std::string key = count_key(target, table, filter);
  int64_t now = facts_of(state).clock->monotonic_ms();
  uint64_t changes = 0;
  if (std::optional<uint64_t> kept = kept_count(db, key, now, &changes)) return *kept;
  Result<uint64_t> counted = [&]() -> Result<uint64_t> {
    RunScope scope(state, run, std::move(stop));
    TRY(scope.admitted());
    Result<uint64_t> n = engine->row_count(target, table, filter, scope);
    // Stopped, a count may still come (a killed SLEEP answers): it is of no rows to keep.
    if (scope.stopped()) return fail(connect_stopped_text());
    return n;
  }();
  uint64_t total = TRY(std::move(counted));
  MutexLock g(db.counts_mutex);
  // A change through the desk while it counted: the count may be of the rows before it.
  if (db.count_changes != changes) return total;
  if (db.counts.size() >= kept_counts_cap) {
    auto oldest = std::min_element(db.counts.begin(), db.counts.end(),
                                   [](const auto& a, const auto& b) { return a.second.at_ms < b.second.at_ms; });
    db.counts.erase(oldest);
  }
  db.counts[key] = KeptCount{database_key(target), total, now};
  return total;
}

void forget_counts(app::AppState& state, const DbTarget& target) {
  const std::string database = database_key(target);
  State& db = state_of(state);
  MutexLock g(db.counts_mutex);
  ++db.count_changes;
  std::erase_if(db.counts, [&](const auto& entry) { return entry.second.database == database; });
}

namespace {

// The owner's filter as a condition of its own: on a line of its own and in brackets, so a comment at
// its end cannot take the page's ORDER BY and LIMIT with it (an unclosed one is then an error).
std::string where_clause(std::string_view filter) {
  std::string condition = trim_unicode(filter);
  return condition.empty() ? "" : " WHERE (" + condition + "\n)";
}

}  // namespace

Result<Json> SqlEngine::table_page(const DbTarget& target, const PageAsk& ask, std::stop_token stop) const {
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs, stop));
  session.end_on(std::move(stop));
  Json columns = TRY(list_columns(session, ask.table));
  std::string table = quote_table(ask.table);
  bool by_rowid = false;
  bool editable = std::any_of(columns.begin(), columns.end(), [](const Json& c) { return c.value("pk", false); });
  if (!editable && has_row_numbers()) {
    // A view of one table answers the row-id probe too, yet its rows cannot be changed by row id.
    auto kind = run_sql(session, "SELECT type FROM sqlite_master WHERE name = " + sql_literal(ask.table));
    bool view = kind && !kind->rows.empty() && kind->rows[0][0] == "view";
    by_rowid = !view && run_sql(session, "SELECT rowid FROM " + table + " LIMIT 0").has_value();
    editable = by_rowid;
  }
  std::string where = where_clause(ask.filter);
  std::string order;
  if (!ask.order.empty())
    order = " ORDER BY " + (ask.order == "__rowid__" ? std::string("rowid") : quote_ident(ask.order)) +
            (ask.desc ? " DESC" : "");
  uint64_t limit = ask.limit == 0 ? 1 : std::min<uint64_t>(ask.limit, 500);
  std::string list = by_rowid ? "rowid AS \"__rowid__\", *" : "*";
  QueryRows rows = TRY(run_sql(
      session, fmt::format("SELECT {} FROM {}{}{} LIMIT {} OFFSET {}", list, table, where, order, limit, ask.offset)));
  if (by_rowid)
    columns.insert(columns.begin(), Json{{"name", "__rowid__"}, {"type", "rowid"}, {"pk", true}, {"hidden", true}});
  // The page reads a JSON number as a double: an integer it cannot hold exactly goes as its digits,
  // so that an edit or a delete by that key reaches this row and not its neighbour.
  constexpr int64_t most_exact = (int64_t{1} << 53) - 1;
  auto inexact = [](const Json& cell) {
    if (cell.is_number_unsigned()) return cell.get<uint64_t>() > uint64_t{most_exact};
    return cell.is_number_integer() && (cell.get<int64_t>() > most_exact || cell.get<int64_t>() < -most_exact);
  };
  for (Json& row : rows.rows)
    for (Json& cell : row)
      if (inexact(cell)) cell = cell.dump();
  Json out = Json{{"columns", std::move(columns)}, {"rows", std::move(rows.rows)}, {"total", nullptr},
                  {"editable", editable},          {"offset", ask.offset},         {"limit", limit}};
  // A cell cut short is no value to edit from; rows left out past the bytes are the next page's.
  if (!rows.cut_cells.empty()) {
    Json cuts = Json::array();
    for (auto [row, column] : rows.cut_cells) cuts.push_back(Json::array({row, column}));
    out["cuts"] = std::move(cuts);
  }
  if (rows.cut) out["cut"] = true;
  return out;
}

Result<uint64_t> SqlEngine::row_count(const DbTarget& target, std::string_view table, std::string_view filter,
                                      RunScope& run) const {
  // A stop while it connects ends the connecting; one asked meanwhile ends the session at once.
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs, run.token()));
  session.end_on(run.token());
  if (!run.attach(session.stopper)) return fail(connect_stopped_text());
  QueryRows counted = TRY(run_sql(session, "SELECT COUNT(*) FROM " + quote_table(table) + where_clause(filter)));
  if (!counted.rows.empty() && !counted.rows[0].empty())
    if (auto n = count_of(counted.rows[0][0])) return *n;
  return fail(tr("นับแถวของตารางไม่ได้", "The table's rows could not be counted"));
}

// ---- structure records --------------------------------------------------------------------------

void write_indexes(Json& table, const std::vector<IndexInfo>& indexes) {
  Json out = Json::array();
  for (const auto& i : indexes)
    out.push_back(Json{{"name", i.name}, {"columns", i.columns}, {"unique", i.unique}, {"primary", i.primary}});
  table["indexes"] = std::move(out);
}

void push_check(Json& checks, Language language, std::string_view level, std::string_view table, std::string_view thai,
                std::string_view english) {
  checks.push_back(Json{{"level", level}, {"table", table}, {"text", language == Language::thai ? thai : english}});
}

bool fk_row_order(const Json& a, const Json& b) {
  auto key = [](const Json& row) {
    return std::pair(row.is_array() && row.size() > 0 ? key_part(row[0]) : 0,
                     row.is_array() && row.size() > 1 ? key_part(row[1]) : 0);
  };
  return key(a) < key(b);
}

}  // namespace molvane::db
