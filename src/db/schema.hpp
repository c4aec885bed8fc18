#pragma once
// The structure of an opened database for the data view: its tables, views or collections with
// their columns, foreign keys and indexes, read from the catalogue (SQL) or by sampling documents
// (MongoDB), and the design findings derived from them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

struct SchemaColumn {
  std::string name;
  std::string type;  // as the database spells it
  std::optional<std::string> default_value;
  bool pk = false;
  bool nullable = false;
};

struct SchemaRelation {
  std::string name;
  std::vector<std::string> columns;  // of this table, in key order
  std::string table;                 // the referenced table as the database names it
  std::vector<std::string> to;       // the referenced columns, in the order of `columns`
};

using SchemaIndex = IndexInfo;

struct SchemaTable {
  std::string name;
  std::string kind;  // "table", "view" or "collection"
  std::vector<SchemaColumn> columns;
  std::vector<SchemaRelation> relations;
  std::vector<SchemaIndex> indexes;
};

struct SchemaCheck {
  std::string level;  // "warn" or "info"
  std::string table;  // empty for a finding about the whole database
  std::string text;
};

// The objects read at most; an answer that reached it says "more".
inline constexpr size_t schema_object_cap = 300;
inline constexpr size_t mongo_collection_cap = 100;
inline constexpr size_t mongo_sample_size = 50;

// The first 300 listed tables and views of the session's database with their columns, keys and
// indexes. Catalogue rows are read whole (not held to the 2000-row cap of run_sql).
Result<std::vector<SchemaTable>> sql_schema(SqlSession& session);

// The design findings of a structure, in the language given, as its engine draws them.
std::vector<SchemaCheck> schema_insights(const Engine& engine, const std::vector<SchemaTable>& tables,
                                         Language language);
// The findings of SQL tables; `indexes_relations`: the engine indexes a foreign key's columns itself.
std::vector<SchemaCheck> sql_insights(const std::vector<SchemaTable>& tables, Language language,
                                      bool indexes_relations);
// The findings of sampled MongoDB collections.
std::vector<SchemaCheck> mongo_insights(const std::vector<SchemaTable>& tables, Language language);

// ---- for the engines' structure readers ---------------------------------------------------------

std::string cell_text(const Json& cell);
std::optional<std::string> cell_opt_text(const Json& cell);
std::optional<int64_t> cell_integer(const Json& cell);
// Catalogue lists come joined by the unit separator.
std::vector<std::string> split_cell(const Json& cell);
Json at(const Json& row, size_t i);
// Rows of one catalogue statement, all of them.
Result<std::vector<Json>> catalogue(SqlSession& session, std::string_view sql);

template <typename T>
T* find_named(std::vector<T>& items, std::string_view name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

// Gives each catalogue row to the first kept table named by its first cell.
template <typename Take>
Result<void> give_rows(SqlSession& session, std::vector<SchemaTable>& tables, std::string_view sql, Take take) {
  for (const Json& row : TRY(catalogue(session, sql)))
    if (SchemaTable* table = find_named(tables, cell_text(at(row, 0)))) take(*table, row);
  return ok();
}

// {"tables": [...], "checks": [...], "more": bool}, keys in that order.
Json schema_answer(const std::vector<SchemaTable>& tables, const std::vector<SchemaCheck>& checks);

// The job of the page's db_schema: the engine's structure and findings (Redis: none, without connecting).
Result<Json> read_schema(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop);

}  // namespace molvane::db
