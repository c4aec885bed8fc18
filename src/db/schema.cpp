// Reading a database's structure and deriving design findings from it.
#include "db/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <limits>

#include "core/text.hpp"
#include "db/engine.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// ---- findings -----------------------------------------------------------------------------------

std::string normalised_stem(std::string_view name);

// A table's name after its schema, lower-cased, underscores removed: sales.order_items is orderitems.
std::string normalised(std::string_view name) {
  // The cut is at the last dot, so a name with several parts, such as a.sales.orders, also comes
  // down to orders. Tables of the same name in different schemas therefore normalise alike.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return normalised_stem(name);
}

// Searched for anywhere inside the lower-cased column name, so unit_price and total_due both
// match. A new entry must be in lower case, or it can never match.
constexpr std::array<std::string_view, 8> money_words = {"price",   "amount", "total",  "cost",
                                                         "balance", "fee",    "salary", "subtotal"};

// Lower-cased, underscores removed.
std::string normalised_stem(std::string_view name) {
  std::string out;
  for (char c : ascii_lower(name))
    if (c != '_') out += c;
  return out;
}

bool is_lower(char32_t c) { return std::iswlower(static_cast<wint_t>(c)) != 0; }
bool is_upper(char32_t c) { return std::iswupper(static_cast<wint_t>(c)) != 0; }

bool equal_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The table a column name such as customer_id or customerId seems to point at.
std::optional<std::string> implied_stem(const std::string& name) {
  // The length test leaves a bare "_id" without a stem. customer_id gives customer.
  if (name.size() > 3 && ends_with(name, "_id")) return name.substr(0, name.size() - 3);
  std::u32string chars = utf8_decode(name);
  // The first letter must be lower case: customerId gives customer, CustomerId gives nothing.
  // Cutting two bytes from the UTF-8 text is right because "Id" is two ASCII bytes, whatever
  // stands before it.
  if (chars.size() > 2 && ends_with(name, "Id") && is_lower(chars.front())) return name.substr(0, name.size() - 2);
  return std::nullopt;
}

// Gathers findings in the order they are added and keeps one of the two texts of each, by the
// language fixed at construction. Callers format both texts beforehand, and move `out` away once
// the checks are done.
class Findings {
 public:
  explicit Findings(Language language) : language_(language) {}
  void add(std::string_view level, std::string_view table, const std::string& thai, const std::string& english) {
    out.push_back({std::string(level), std::string(table), language_ == Language::thai ? thai : english});
  }
  std::vector<SchemaCheck> out;

 private:
  Language language_;
};

// Takes a column's type as a list of kinds separated by '|' and reports the field when two or more
// of them are not null. "string | null" counts one and passes; "int | string | null" counts two
// and is reported.
void mongo_findings(const std::vector<SchemaTable>& tables, Findings& found) {
  for (const SchemaTable& t : tables)
    for (const SchemaColumn& c : t.columns) {
      std::vector<std::string> parts = split(c.type, '|');
      size_t kinds = std::count_if(parts.begin(), parts.end(), [](const std::string& p) { return trim(p) != "null"; });
      if (kinds >= 2)
        found.add("info", t.name,
                  fmt::format("ฟิลด์ {}.{} มีค่าหลายชนิด ({}) ในเอกสารที่สุ่มมา: โค้ดที่อ่านต้องรับมือได้ทุกชนิด", t.name, c.name, c.type),
                  fmt::format("Field {}.{} holds several kinds of value ({}) in the documents sampled: code that "
                              "reads it must handle each",
                              t.name, c.name, c.type));
    }
}

// Runs the checks of one table. `norms` must run parallel to `tables`, as a position found in it
// is used to index `tables`; `own` is this table's entry there. `snake` and `camel` are only
// appended to, because the caller judges naming style over all tables together.
void table_findings(bool indexes_relations, const std::vector<SchemaTable>& tables, const SchemaTable& t,
                    const std::vector<std::string>& norms, std::string_view own, Findings& found,
                    std::vector<std::string>& snake, std::vector<std::string>& camel) {
  // Pointers into t.columns, so that a column can later be recognised as the key by its address.
  std::vector<const SchemaColumn*> key;
  for (const SchemaColumn& c : t.columns)
    if (c.pk) key.push_back(&c);
  if (key.empty())
    found.add(
        "warn", t.name, fmt::format("ตาราง {} ไม่มีคีย์หลัก: แถวซ้ำกันได้ และแยกแถวหนึ่งออกจากอีกแถวไม่ได้", t.name),
        fmt::format("Table {} has no primary key: rows can repeat, and one row cannot be told from another", t.name));
  for (const SchemaRelation& r : t.relations) {
    std::string cols = join(r.columns, ", ");
    // Whole names are compared, schema prefix included, ignoring ASCII case. A relation whose
    // target is not found still goes through the index check below, so it can give two findings.
    bool exists = std::any_of(tables.begin(), tables.end(),
                              [&](const SchemaTable& o) { return equal_ascii_case(o.name, r.table); });
    if (!exists)
      found.add("warn", t.name, fmt::format("{}.{} ชี้ไปที่ตาราง {} ซึ่งไม่มีอยู่", t.name, cols, r.table),
                fmt::format("{}.{} points at table {}, which does not exist", t.name, cols, r.table));
    // An index serves a relation when the relation's columns are its leading ones in the same
    // order: (a, b) is covered by an index on (a, b, c), but not by (b, a) or (a). The size test
    // comes first because std::equal reads as many index columns as the relation has. A relation
    // without columns counts as covered.
    bool covered = r.columns.empty() || std::any_of(t.indexes.begin(), t.indexes.end(), [&](const SchemaIndex& i) {
                     return i.columns.size() >= r.columns.size() &&
                            std::equal(r.columns.begin(), r.columns.end(), i.columns.begin());
                   });
    if (!covered && !indexes_relations)
      found.add("warn", t.name,
                fmt::format("{}.{} ชี้ไปที่ {} แต่ไม่มีดัชนี: การค้นตามความสัมพันธ์นี้ และการลบแถวของ {} "
                            "จะช้าลงเมื่อข้อมูลเพิ่มขึ้น",
                            t.name, cols, r.table, r.table),
                fmt::format("{}.{} points at {} but has no index: lookups along this relation, and deleting rows of "
                            "{}, slow down as the data grows",
                            t.name, cols, r.table, r.table));
  }
  for (const SchemaColumn& c : t.columns) {
    // A key of a single column is the row's own identity, so its name is not taken as a hint of a
    // relation. Columns of a composite key are still examined, as in a link table keyed by
    // order_id and product_id.
    bool only_key = key.size() == 1 && key.front() == &c;
    bool in_relation = std::any_of(t.relations.begin(), t.relations.end(), [&](const SchemaRelation& r) {
      return std::find(r.columns.begin(), r.columns.end(), c.name) != r.columns.end();
    });
    // A column that is already part of a declared relation needs no guess.
    std::optional<std::string> stem = only_key || in_relation ? std::nullopt : implied_stem(c.name);
    if (stem) {
      std::string base = normalised_stem(*stem);
      // Table names may be singular or plural: category_id tries category, categorys, categoryes
      // and then categories. The order matters, since the first candidate that names a table wins.
      std::vector<std::string> candidates = {base, base + "s", base + "es"};
      if (ends_with(base, "y")) candidates.push_back(base.substr(0, base.size() - 1) + "ies");
      for (const std::string& candidate : candidates) {
        // A column named after its own table, such as employee_id in employees, is not reported.
        // The base is empty when the stem is only underscores, as in "__id".
        if (candidate.empty() || candidate == own) continue;
        auto hit = std::find(norms.begin(), norms.end(), candidate);
        if (hit == norms.end()) continue;
        // The position in `norms` is the position in `tables`. When several tables normalise
        // alike, the first one is named in the finding.
        const std::string& target = tables[static_cast<size_t>(hit - norms.begin())].name;
        found.add(
            "info", t.name,
            fmt::format("{}.{} ดูเหมือนชี้ไปที่ตาราง {} แต่ไม่มีคีย์นอก: ฐานข้อมูลจะไม่กันค่าที่ชี้ไปยังแถวที่ไม่มีอยู่", t.name, c.name, target),
            fmt::format("{}.{} looks like it points at table {} but has no foreign key: the database will not "
                        "stop values that point at rows that do not exist",
                        t.name, c.name, target));
        // One finding per column is enough, even if further spellings would match too.
        break;
      }
    }
    std::string lower_name = ascii_lower(c.name), lower_type = ascii_lower(c.type);
    bool money = std::any_of(money_words.begin(), money_words.end(),
                             [&](std::string_view w) { return lower_name.find(w) != std::string::npos; });
    // Matched as substrings, so "double precision" and "float8" count as floating, while numeric
    // and decimal types pass.
    bool floating = lower_type.find("float") != std::string::npos || lower_type.find("double") != std::string::npos ||
                    lower_type.find("real") != std::string::npos;
    if (money && floating)
      found.add("warn", t.name,
                fmt::format("{}.{} เก็บเงินเป็น {}: ยอดเงินอาจปัดผิด ใช้ numeric/decimal หรือจำนวนเต็มของหน่วยเล็กสุด (สตางค์)",
                            t.name, c.name, c.type),
                fmt::format("{}.{} keeps money as {}: amounts can round wrongly; use numeric/decimal, or whole "
                            "numbers of the smallest unit (cents)",
                            t.name, c.name, c.type));
    std::u32string chars = utf8_decode(c.name);
    bool underscore = c.name.find('_') != std::string::npos;
    // The two styles exclude each other, and many names belong to neither: customer_id is snake,
    // customerId is camel, while name, CustomerId and Customer_Id are not counted.
    bool upper = std::any_of(chars.begin(), chars.end(), is_upper);
    if (underscore && !upper) snake.push_back(t.name + "." + c.name);
    if (!underscore && !chars.empty() && is_lower(chars.front()) && upper) camel.push_back(t.name + "." + c.name);
  }
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    const SchemaIndex& a = t.indexes[i];
    // Two indexes with no columns listed would otherwise compare equal and be reported as
    // duplicates.
    if (a.columns.empty()) continue;
    for (size_t j = i + 1; j < t.indexes.size(); ++j) {
      // The order of columns counts: (a, b) and (b, a) serve different lookups and are not
      // duplicates.
      if (t.indexes[j].columns != a.columns) continue;
      std::string cols = join(a.columns, ", ");
      found.add("info", t.name,
                fmt::format("ดัชนี {} และ {} ของ {} ครอบคอลัมน์เดียวกัน ({}): มีอันหนึ่งเกินมา ทำให้เขียนช้าลงและเปลืองที่", a.name,
                            t.indexes[j].name, t.name, cols),
                fmt::format("Indexes {} and {} of {} cover the same columns ({}): one is extra, and slows writes and "
                            "takes space",
                            a.name, t.indexes[j].name, t.name, cols));
      // Each index is paired with its next twin only. Three equal indexes give two findings, first
      // with second and second with third, which matches the two that are extra.
      break;
    }
  }
}

}  // namespace

// ---- for the engines' structure readers ---------------------------------------------------------

std::string cell_text(const Json& cell) {
  // Taken directly because dump() would put quotes around a string. Other values keep their JSON
  // form: 42 becomes "42" and true becomes "true".
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return cell.dump();
}

// Keeps null apart from an empty string, which cell_text merges; use it where that difference
// matters.
std::optional<std::string> cell_opt_text(const Json& cell) {
  if (cell.is_null()) return std::nullopt;
  return cell_text(cell);
}

std::optional<int64_t> cell_integer(const Json& cell) {
  // An unsigned number also answers true to is_number_integer, so it is excluded here and
  // range-checked below. A value above the int64 maximum gives nothing instead of wrapping to a
  // negative; strings and fractions give nothing either.
  if (cell.is_number_integer() && !cell.is_number_unsigned()) return cell.get<int64_t>();
  if (cell.is_number_unsigned() && cell.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(cell.get<uint64_t>());
  return std::nullopt;
}

// Splits a cell that packs several values into one text, separated by the byte 0x1F. The result
// has at least one entry: a null or empty cell gives one empty string, not an empty list, and a
// trailing separator gives a trailing empty entry.
std::vector<std::string> split_cell(const Json& cell) {
  std::vector<std::string> out(1);
  for (char c : cell_text(cell)) {
    if (c == '\x1f')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// A row that is too short, or is no array, reads as null, so a caller can pass the result straight
// to the cell functions above.
Json at(const Json& row, size_t i) { return row.is_array() && i < row.size() ? row[i] : Json(); }

Result<std::vector<Json>> catalogue(SqlSession& session, std::string_view sql) {
  // Every row, each cell and the whole within the page's bytes: a structure cut short would be wrong.
  AnswerBound bound = page_bound;
  // Only the row count is lifted; the byte bounds of page_bound stay in force and are what can
  // still cut the answer.
  bound.rows = std::numeric_limits<size_t>::max();
  QueryRows rows = TRY(run_sql_rows(session, sql, bound));
  if (rows.cut || !rows.cut_cells.empty())
    return fail(tr("โครงสร้างของฐานข้อมูลใหญ่เกินกว่าจะอ่านได้", "The database's structure is too large to read"));
  return std::move(rows.rows);
}

// ---- public -------------------------------------------------------------------------------------

Result<std::vector<SchemaTable>> sql_schema(SqlSession& session) {
  Json objects = TRY(list_sql_objects(session));
  std::vector<SchemaTable> tables;
  for (const Json& o : objects) {
    // Tested before adding, so the list never grows past the cap. schema_answer relies on this to
    // tell that there may be more.
    if (tables.size() >= schema_object_cap) break;
    tables.push_back({cell_text(o.value("name", Json())), cell_text(o.value("kind", Json()))});
  }
  // The list holds only names and kinds so far and is handed to the engine's reader to be
  // completed. A failure there fails the whole read, so no partly read structure is returned.
  TRY(masked(session, session.engine->read_structure(session, tables)));
  return tables;
}

Result<std::vector<SchemaTable>> SqlEngine::schema(const DbTarget& target, std::stop_token stop) const {
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs, stop));
  // The token was copied into connect, so it can be moved here. This comes before the reading
  // starts, so that a stop also reaches the queries of sql_schema.
  session.end_on(std::move(stop));
  return sql_schema(session);
}

std::vector<SchemaCheck> SqlEngine::insights(const std::vector<SchemaTable>& tables, Language language) const {
  return sql_insights(tables, language, indexes_relations());
}

std::vector<SchemaCheck> schema_insights(const Engine& engine, const std::vector<SchemaTable>& tables,
                                         Language language) {
  return engine.insights(tables, language);
}

std::vector<SchemaCheck> mongo_insights(const std::vector<SchemaTable>& tables, Language language) {
  Findings found(language);
  mongo_findings(tables, found);
  return std::move(found.out);
}

std::vector<SchemaCheck> sql_insights(const std::vector<SchemaTable>& tables, Language language,
                                      bool indexes_relations) {
  Findings found(language);
  std::vector<std::string> norms;
  // Filled for all tables before any is checked, because a column may point at a table that comes
  // later in the list.
  for (const SchemaTable& t : tables) norms.push_back(normalised(t.name));
  std::vector<std::string> snake, camel;
  for (size_t i = 0; i < tables.size(); ++i)
    if (tables[i].kind == "table")
      table_findings(indexes_relations, tables, tables[i], norms, norms[i], found, snake, camel);
  // Each style needs three columns across the whole database, so one or two stray names do not
  // raise it. The table is left empty because the finding belongs to no single one.
  if (snake.size() >= 3 && camel.size() >= 3)
    found.add("info", "",
              fmt::format("ชื่อคอลัมน์ปนกันสองแบบ: {} แบบ snake_case (เช่น {}) และ {} แบบ camelCase (เช่น {}) "
                          "ใช้แบบเดียวจะทำงานง่ายกว่า",
                          snake.size(), snake.front(), camel.size(), camel.front()),
              fmt::format("Column names mix two styles: {} in snake_case (e.g. {}) and {} in camelCase (e.g. {}); "
                          "one style would be easier to work with",
                          snake.size(), snake.front(), camel.size(), camel.front()));
  return std::move(found.out);
}

Json schema_answer(const std::vector<SchemaTable>& tables, const std::vector<SchemaCheck>& checks) {
  // The JSON keeps insertion order: the keys stand as the page reads them.
  Json list = Json::array();
  for (const SchemaTable& t : tables) {
    Json columns = Json::array();
    for (const SchemaColumn& c : t.columns)
      columns.push_back(Json{{"name", c.name},
                             {"type", c.type},
                             {"pk", c.pk},
                             {"nullable", c.nullable},
                             {"default", c.default_value ? Json(*c.default_value) : Json(nullptr)}});
    Json relations = Json::array();
    for (const SchemaRelation& r : t.relations)
      relations.push_back(Json{{"name", r.name}, {"columns", r.columns}, {"table", r.table}, {"to", r.to}});
    Json table{
        {"name", t.name}, {"kind", t.kind}, {"columns", std::move(columns)}, {"relations", std::move(relations)}};
    write_indexes(table, t.indexes);
    list.push_back(std::move(table));
  }
  Json found = Json::array();
  for (const SchemaCheck& c : checks) found.push_back(Json{{"level", c.level}, {"table", c.table}, {"text", c.text}});
  Json out = Json::object();
  out["tables"] = std::move(list);
  out["checks"] = std::move(found);
  // The list does not record whether it was cut, so reaching the cap is taken as the sign, also
  // when there are exactly that many objects.
  out["more"] = tables.size() >= schema_object_cap;
  return out;
}

Result<Json> read_schema(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = engine_for(target.conn.kind);
  // A connection kind without an engine ends here, before any connection is opened.
  if (!engine) return fail(unsupported_kind(target.conn.kind));
  std::vector<SchemaTable> tables = TRY(engine->schema(target, std::move(stop)));
  // The findings are worded while they are made, so the language has to be settled before insights
  // runs.
  Language language = not_thai() ? Language::other : Language::thai;
  return schema_answer(tables, engine->insights(tables, language));
}

}  // namespace molvane::db
