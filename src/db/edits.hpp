#pragma once
// Changing one cell of one row, or deleting one row, of an SQL table by the row's key.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db.hpp"

namespace molvane::db {

struct KeyClause {
  std::string where;
  std::vector<SqlParam> params;
};

// The page's value as a parameter: null is NULL, a string its text, anything else its JSON text.
SqlParam to_param(const Json& value);

// What a "__rowid__" member of a key names: the row number, or a key column of that name.
enum class RowidMember { row_number, column };

// The WHERE clause of a row key (column → value, in the key's order): "__rowid__" is SQLite's bare
// rowid (unless `rowid` says it is a column), a null value matches with IS NULL and takes no parameter.
Result<KeyClause> key_where(const SqlEngine& engine, const Json& key, RowidMember rowid = RowidMember::row_number);

// Runs `text` once, its "?" placeholders (outside quotes) taking `params` as real bound parameters,
// and answers the affected-row count.
Result<uint64_t> execute_with_params(SqlSession& session, std::string_view text, const std::vector<SqlParam>& params);

// PostgreSQL's form of a statement: each "?" outside a quoted identifier or string becomes $1, $2, ...
std::string numbered_placeholders(std::string_view text);

Result<uint64_t> delete_row(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                            const Json& key, std::stop_token stop = {});
// Commits only when exactly one row changed; any other count is rolled back and answered as a failure.
Result<uint64_t> update_cell(app::AppState& state, std::string_view team, std::string_view conn, std::string_view table,
                             const Json& key, std::string_view column, const Json& value, std::stop_token stop = {});

}  // namespace molvane::db
