// Reading a database's structure and deriving design findings from it.
#include "db/schema.hpp"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <limits>

#include "core/text.hpp"
#include "db/mongo.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// ---- reading cells ------------------------------------------------------------------------------

std::string cell_text(const Json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return cell.dump();
}

std::optional<std::string> cell_opt_text(const Json& cell) {
  if (cell.is_null()) return std::nullopt;
  return cell_text(cell);
}

std::optional<int64_t> cell_integer(const Json& cell) {
  if (cell.is_number_integer() && !cell.is_number_unsigned()) return cell.get<int64_t>();
  if (cell.is_number_unsigned() && cell.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(cell.get<uint64_t>());
  return std::nullopt;
}

// Catalogue lists come joined by the unit separator.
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

Json at(const Json& row, size_t i) { return row.is_array() && i < row.size() ? row[i] : Json(); }

// ---- the SQL engines ----------------------------------------------------------------------------

// Rows of one catalogue statement, all of them.
Result<std::vector<Json>> catalogue(SqlSession& session, std::string_view sql) {
  QueryRows rows = TRY(run_sql_rows(session, sql, std::numeric_limits<size_t>::max()));
  return std::move(rows.rows);
}

template <typename T>
T* find_named(std::vector<T>& items, std::string_view name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const T& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

Result<void> read_sqlite(SqlSession& session, std::vector<SchemaTable>& tables) {
  for (SchemaTable& table : tables) {
    std::string q = quote_ident(Engine::sqlite, table.name);
    std::vector<std::pair<int64_t, std::string>> key;
    for (const Json& row : TRY(catalogue(session, "PRAGMA table_info(" + q + ")"))) {
      SchemaColumn column{cell_text(at(row, 1)), cell_text(at(row, 2)), cell_opt_text(at(row, 4))};
      int64_t position = cell_integer(at(row, 5)).value_or(0);
      column.pk = position >= 1;
      if (column.pk) key.emplace_back(position, column.name);
      column.nullable = cell_integer(at(row, 3)) == 0 && !column.pk;
      table.columns.push_back(std::move(column));
    }
    std::vector<Json> keys = TRY(catalogue(session, "PRAGMA foreign_key_list(" + q + ")"));
    std::stable_sort(keys.begin(), keys.end(), fk_row_order);
    for (const Json& row : keys) {
      std::string name = "fk" + std::to_string(cell_integer(at(row, 0)).value_or(0));
      if (SchemaRelation* r = find_named(table.relations, name)) {
        r->columns.push_back(cell_text(at(row, 3)));
        r->to.push_back(cell_text(at(row, 4)));
      } else {
        table.relations.push_back({name, {cell_text(at(row, 3))}, cell_text(at(row, 2)), {cell_text(at(row, 4))}});
      }
    }
    if (!key.empty()) {
      std::sort(key.begin(), key.end());
      SchemaIndex primary{"PRIMARY KEY", {}, true, true};
      for (auto& [position, name] : key) primary.columns.push_back(std::move(name));
      table.indexes.push_back(std::move(primary));
    }
    for (const Json& row : TRY(catalogue(session, "PRAGMA index_list(" + q + ")"))) {
      if (cell_text(at(row, 3)) == "pk") continue;  // listed above, in key order
      SchemaIndex index{cell_text(at(row, 1)), {}, cell_integer(at(row, 2)) == 1, false};
      for (const Json& part :
           TRY(catalogue(session, "PRAGMA index_info(" + quote_ident(Engine::sqlite, index.name) + ")")))
        index.columns.push_back(at(part, 2).is_null() ? "(expr)" : cell_text(at(part, 2)));
      table.indexes.push_back(std::move(index));
    }
  }
  return ok();
}

// Gives each catalogue row to the first kept table named by its first cell.
template <typename Take>
Result<void> give_rows(SqlSession& session, std::vector<SchemaTable>& tables, std::string_view sql, Take take) {
  for (const Json& row : TRY(catalogue(session, sql)))
    if (SchemaTable* table = find_named(tables, cell_text(at(row, 0)))) take(*table, row);
  return ok();
}

Result<void> read_mysql(SqlSession& session, std::vector<SchemaTable>& tables) {
  // The session caps every SELECT; structure is read whole.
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

constexpr std::string_view pg_table =
    "CASE WHEN n.nspname = 'public' THEN c.relname ELSE n.nspname || '.' || c.relname END";
constexpr std::string_view pg_schemas =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%'";

std::string pg_key_list(std::string_view keys, std::string_view rel) {
  return fmt::format(
      "(SELECT string_agg(a.attname, chr(31) ORDER BY k.ord) FROM unnest(con.{}) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = con.{} AND a.attnum = k.attnum)",
      keys, rel);
}

Result<void> read_postgres(SqlSession& session, std::vector<SchemaTable>& tables) {
  TRY(give_rows(session, tables,
                fmt::format("SELECT {}, a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
                            "pg_get_expr(d.adbin, d.adrelid), EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = "
                            "c.oid AND i.indisprimary AND a.attnum = ANY(i.indkey)) FROM pg_attribute a JOIN pg_class "
                            "c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN "
                            "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE c.relkind IN ('r', "
                            "'p', 'v', 'm', 'f') AND {} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY 1, a.attnum",
                            pg_table, pg_schemas),
                [](SchemaTable& t, const Json& row) {
                  t.columns.push_back({cell_text(at(row, 1)), cell_text(at(row, 2)), cell_opt_text(at(row, 4)),
                                       cell_text(at(row, 5)) == "t", cell_text(at(row, 3)) == "t"});
                }));
  TRY(give_rows(
      session, tables,
      fmt::format("SELECT {}, con.conname, {}, CASE WHEN fn.nspname = 'public' THEN fc.relname ELSE fn.nspname || '.' "
                  "|| fc.relname END, {} FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN "
                  "pg_namespace n ON n.oid = c.relnamespace JOIN pg_class fc ON fc.oid = con.confrelid JOIN "
                  "pg_namespace fn ON fn.oid = fc.relnamespace WHERE con.contype = 'f' AND {} ORDER BY 1, 2",
                  pg_table, pg_key_list("conkey", "conrelid"), pg_key_list("confkey", "confrelid"), pg_schemas),
      [](SchemaTable& t, const Json& row) {
        t.relations.push_back(
            {cell_text(at(row, 1)), split_cell(at(row, 2)), cell_text(at(row, 3)), split_cell(at(row, 4))});
      }));
  return give_rows(
      session, tables,
      fmt::format("SELECT {}, ic.relname, i.indisunique, i.indisprimary, (SELECT string_agg(COALESCE(a.attname, "
                  "'(expr)'), chr(31) ORDER BY k.ord) FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
                  "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum AND k.attnum > 0) FROM "
                  "pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_class ic ON ic.oid = i.indexrelid JOIN "
                  "pg_namespace n ON n.oid = c.relnamespace WHERE {} ORDER BY 1, i.indisprimary DESC, 2",
                  pg_table, pg_schemas),
      [](SchemaTable& t, const Json& row) {
        t.indexes.push_back({cell_text(at(row, 1)), split_cell(at(row, 4)), cell_text(at(row, 2)) == "t",
                             cell_text(at(row, 3)) == "t"});
      });
}

// ---- MongoDB sampling ---------------------------------------------------------------------------

struct FieldTally {
  std::string name;
  std::vector<std::string> kinds;
  size_t count = 0;
};

std::string_view bson_kind(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    default:
      return "other";
  }
}

void tally(std::vector<FieldTally>& fields, const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) {
    std::string name(bson_iter_key(&it), bson_iter_key_len(&it));
    std::string kind(bson_kind(bson_iter_type(&it)));
    FieldTally* field = find_named(fields, name);
    if (!field) {
      fields.push_back({std::move(name), {std::move(kind)}, 1});
      continue;
    }
    ++field->count;
    if (std::find(field->kinds.begin(), field->kinds.end(), kind) == field->kinds.end())
      field->kinds.push_back(std::move(kind));
  }
}

SchemaIndex mongo_index(const bson_t* doc) {
  SchemaIndex index;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) index.name = bson_iter_utf8(&it, nullptr);
  bson_iter_t key, part;
  if (bson_iter_init_find(&key, doc, "key") && BSON_ITER_HOLDS_DOCUMENT(&key) && bson_iter_recurse(&key, &part))
    while (bson_iter_next(&part)) index.columns.emplace_back(bson_iter_key(&part), bson_iter_key_len(&part));
  index.primary = index.name == "_id_";
  index.unique = index.primary || (bson_iter_init_find(&it, doc, "unique") && bson_iter_as_bool(&it));
  return index;
}

Result<std::vector<SchemaTable>> mongo_schema(MongoDb& db, std::stop_token stop) {
  std::vector<std::string> names = TRY(db.collection_names());
  std::sort(names.begin(), names.end());
  if (names.size() > mongo_collection_cap) names.resize(mongo_collection_cap);
  std::vector<SchemaTable> tables;
  for (const std::string& name : names) {
    if (stop.stop_requested()) return fail(tr("หยุดแล้วตามที่คุณขอ", "Stopped, as you asked"));
    std::vector<MongoDoc> docs = TRY(db.sample(name, mongo_sample_size));
    std::vector<FieldTally> fields;
    for (const MongoDoc& doc : docs) tally(fields, doc.get());
    SchemaTable table{name, "collection"};
    for (const FieldTally& f : fields) {
      bool has_null = std::find(f.kinds.begin(), f.kinds.end(), "null") != f.kinds.end();
      table.columns.push_back(
          {f.name, join(f.kinds, " | "), std::nullopt, f.name == "_id", f.count < docs.size() || has_null});
    }
    for (const MongoDoc& doc : TRY(db.index_specs(name))) table.indexes.push_back(mongo_index(doc.get()));
    tables.push_back(std::move(table));
  }
  return tables;
}

// ---- findings -----------------------------------------------------------------------------------

std::string normalised_stem(std::string_view name);

// A table's name after its schema, lower-cased, underscores removed: sales.order_items is orderitems.
std::string normalised(std::string_view name) {
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return normalised_stem(name);
}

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
  if (name.size() > 3 && ends_with(name, "_id")) return name.substr(0, name.size() - 3);
  std::u32string chars = utf8_decode(name);
  if (chars.size() > 2 && ends_with(name, "Id") && is_lower(chars.front())) return name.substr(0, name.size() - 2);
  return std::nullopt;
}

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

void table_findings(std::string_view kind, const std::vector<SchemaTable>& tables, const SchemaTable& t,
                    const std::vector<std::string>& norms, std::string_view own, Findings& found,
                    std::vector<std::string>& snake, std::vector<std::string>& camel) {
  std::vector<const SchemaColumn*> key;
  for (const SchemaColumn& c : t.columns)
    if (c.pk) key.push_back(&c);
  if (key.empty())
    found.add(
        "warn", t.name, fmt::format("ตาราง {} ไม่มีคีย์หลัก: แถวซ้ำกันได้ และแยกแถวหนึ่งออกจากอีกแถวไม่ได้", t.name),
        fmt::format("Table {} has no primary key: rows can repeat, and one row cannot be told from another", t.name));
  for (const SchemaRelation& r : t.relations) {
    std::string cols = join(r.columns, ", ");
    bool exists = std::any_of(tables.begin(), tables.end(),
                              [&](const SchemaTable& o) { return equal_ascii_case(o.name, r.table); });
    if (!exists)
      found.add("warn", t.name, fmt::format("{}.{} ชี้ไปที่ตาราง {} ซึ่งไม่มีอยู่", t.name, cols, r.table),
                fmt::format("{}.{} points at table {}, which does not exist", t.name, cols, r.table));
    bool covered = r.columns.empty() || std::any_of(t.indexes.begin(), t.indexes.end(), [&](const SchemaIndex& i) {
                     return i.columns.size() >= r.columns.size() &&
                            std::equal(r.columns.begin(), r.columns.end(), i.columns.begin());
                   });
    if (!covered && kind != "mysql")
      found.add("warn", t.name,
                fmt::format("{}.{} ชี้ไปที่ {} แต่ไม่มีดัชนี: การค้นตามความสัมพันธ์นี้ และการลบแถวของ {} "
                            "จะช้าลงเมื่อข้อมูลเพิ่มขึ้น",
                            t.name, cols, r.table, r.table),
                fmt::format("{}.{} points at {} but has no index: lookups along this relation, and deleting rows of "
                            "{}, slow down as the data grows",
                            t.name, cols, r.table, r.table));
  }
  for (const SchemaColumn& c : t.columns) {
    bool only_key = key.size() == 1 && key.front() == &c;
    bool in_relation = std::any_of(t.relations.begin(), t.relations.end(), [&](const SchemaRelation& r) {
      return std::find(r.columns.begin(), r.columns.end(), c.name) != r.columns.end();
    });
    std::optional<std::string> stem = only_key || in_relation ? std::nullopt : implied_stem(c.name);
    if (stem) {
      std::string base = normalised_stem(*stem);
      std::vector<std::string> candidates = {base, base + "s", base + "es"};
      if (ends_with(base, "y")) candidates.push_back(base.substr(0, base.size() - 1) + "ies");
      for (const std::string& candidate : candidates) {
        if (candidate.empty() || candidate == own) continue;
        auto hit = std::find(norms.begin(), norms.end(), candidate);
        if (hit == norms.end()) continue;
        const std::string& target = tables[static_cast<size_t>(hit - norms.begin())].name;
        found.add(
            "info", t.name,
            fmt::format("{}.{} ดูเหมือนชี้ไปที่ตาราง {} แต่ไม่มีคีย์นอก: ฐานข้อมูลจะไม่กันค่าที่ชี้ไปยังแถวที่ไม่มีอยู่", t.name, c.name, target),
            fmt::format("{}.{} looks like it points at table {} but has no foreign key: the database will not "
                        "stop values that point at rows that do not exist",
                        t.name, c.name, target));
        break;
      }
    }
    std::string lower_name = ascii_lower(c.name), lower_type = ascii_lower(c.type);
    bool money = std::any_of(money_words.begin(), money_words.end(),
                             [&](std::string_view w) { return lower_name.find(w) != std::string::npos; });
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
    bool upper = std::any_of(chars.begin(), chars.end(), is_upper);
    if (underscore && !upper) snake.push_back(t.name + "." + c.name);
    if (!underscore && !chars.empty() && is_lower(chars.front()) && upper) camel.push_back(t.name + "." + c.name);
  }
  for (size_t i = 0; i < t.indexes.size(); ++i) {
    const SchemaIndex& a = t.indexes[i];
    if (a.columns.empty()) continue;
    for (size_t j = i + 1; j < t.indexes.size(); ++j) {
      if (t.indexes[j].columns != a.columns) continue;
      std::string cols = join(a.columns, ", ");
      found.add("info", t.name,
                fmt::format("ดัชนี {} และ {} ของ {} ครอบคอลัมน์เดียวกัน ({}): มีอันหนึ่งเกินมา ทำให้เขียนช้าลงและเปลืองที่", a.name,
                            t.indexes[j].name, t.name, cols),
                fmt::format("Indexes {} and {} of {} cover the same columns ({}): one is extra, and slows writes and "
                            "takes space",
                            a.name, t.indexes[j].name, t.name, cols));
      break;
    }
  }
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

Result<std::vector<SchemaTable>> sql_schema(SqlSession& session) {
  Json objects = TRY(list_sql_objects(session));
  std::vector<SchemaTable> tables;
  for (const Json& o : objects) {
    if (tables.size() >= schema_object_cap) break;
    tables.push_back({cell_text(o.value("name", Json())), cell_text(o.value("kind", Json()))});
  }
  switch (session.engine) {
    case Engine::sqlite:
      TRY(read_sqlite(session, tables));
      break;
    case Engine::mysql:
      TRY(read_mysql(session, tables));
      break;
    case Engine::postgres:
      TRY(read_postgres(session, tables));
      break;
  }
  return tables;
}

std::vector<SchemaCheck> schema_insights(std::string_view kind, const std::vector<SchemaTable>& tables,
                                         Language language) {
  Findings found(language);
  if (kind == "mongodb") {
    mongo_findings(tables, found);
    return std::move(found.out);
  }
  std::vector<std::string> norms;
  for (const SchemaTable& t : tables) norms.push_back(normalised(t.name));
  std::vector<std::string> snake, camel;
  for (size_t i = 0; i < tables.size(); ++i)
    if (tables[i].kind == "table") table_findings(kind, tables, tables[i], norms, norms[i], found, snake, camel);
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
  out["more"] = tables.size() >= schema_object_cap;
  return out;
}

Result<Json> read_schema(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const std::string& kind = target.conn.kind;
  if (kind == "redis") return schema_answer({}, {});
  std::vector<SchemaTable> tables;
  if (kind == "mongodb") {
    MongoDb db = TRY(mongo_connect(target.conn, target.password));
    tables = TRY(mongo_schema(db, stop));
  } else {
    SqlSession session =
        TRY(sql_connect(target.conn, target.password, target.folder, ReadGuard::on, page_time_limit_secs));
    session.end_on(std::move(stop));
    tables = TRY(sql_schema(session));
  }
  Language language = not_thai() ? Language::other : Language::thai;
  return schema_answer(tables, schema_insights(kind, tables, language));
}

}  // namespace molvane::db
