// MongoDB as an engine: collections sampled for their structure, commands typed as JSON documents.
#include <mongoc/mongoc.h>

#include <algorithm>

#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/engine.hpp"
#include "db/mongo/mongo.hpp"
#include "db/tools.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// One top-level field as met across a collection's sampled documents. Each kind is kept once, in
// the order first seen; count is later held against the sample size to tell whether some documents
// lack the field.
struct FieldTally {
  std::string name;
  std::vector<std::string> kinds;
  size_t count = 0;
};

// A type without a case here, such as a regular expression, becomes "other", so two such types in
// one field are tallied as a single kind.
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

// Only top-level keys are tallied; a nested document counts as "object" and is not entered. After
// {a: 1} and {a: "x", b: null}, with 1 stored as int32, a has count 2 and kinds int, string, while
// b has count 1 and kind null.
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
    // The pointer is used before any further push_back, which could move the vector's elements.
    ++field->count;
    if (std::find(field->kinds.begin(), field->kinds.end(), kind) == field->kinds.end())
      field->kinds.push_back(std::move(kind));
  }
}

// Field order is kept because it matters in a compound index, but direction is dropped: key {a: 1,
// b: -1} gives columns a, b.
SchemaIndex mongo_index(const bson_t* doc) {
  SchemaIndex index;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) index.name = bson_iter_utf8(&it, nullptr);
  bson_iter_t key, part;
  if (bson_iter_init_find(&key, doc, "key") && BSON_ITER_HOLDS_DOCUMENT(&key) && bson_iter_recurse(&key, &part))
    while (bson_iter_next(&part)) index.columns.emplace_back(bson_iter_key(&part), bson_iter_key_len(&part));
  index.primary = index.name == "_id_";
  // The server does not flag the _id index as unique in its spec, so being primary has to imply
  // it. Reading the flag with as_bool also accepts a nonzero number as true.
  index.unique = index.primary || (bson_iter_init_find(&it, doc, "unique") && bson_iter_as_bool(&it));
  return index;
}

// The stop is checked before each collection. One failed sample or index read fails the whole
// schema, and the tables gathered so far are dropped.
Result<std::vector<SchemaTable>> mongo_schema(MongoDb& db, std::stop_token stop) {
  std::vector<std::string> names = TRY(db.collection_names());
  std::sort(names.begin(), names.end());
  // Sorting comes first so that the cap keeps the same leading names whatever order the server
  // lists them in.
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
      // The last value says whether the field may be missing or null. With 3 documents sampled, a
      // field found in 2 gives true (2 < 3), as does one found in all 3 but null once; _id in all
      // 3 gives false. An empty collection gets no columns but is still listed with its indexes.
      table.columns.push_back(
          {f.name, join(f.kinds, " | "), std::nullopt, f.name == "_id", f.count < docs.size() || has_null});
    }
    for (const MongoDoc& doc : TRY(db.index_specs(name))) table.indexes.push_back(mongo_index(doc.get()));
    tables.push_back(std::move(table));
  }
  return tables;
}

// The answer is plain text, so a failed lookup, connection or listing comes back as its failure
// line in place of the guide.
std::string collections_guide(app::AppState& state, std::string_view team, const config::DbConn& c) {
  auto target = find_db_conn(state, team, c.id);
  if (!target) return failure_line(target.error());
  auto db = mongo_connect(target->conn, target->password);
  if (!db) return failure_line(db.error());
  auto names = db->collection_names();
  if (!names) return failure_line(names.error());
  std::string list = join(*names, ", ");
  if (!not_thai())
    return "คอลเลกชันของ mongodb: " + list +
           "\nใช้คำสั่งฐานข้อมูลเป็น JSON เช่น {\"find\": \"users\", \"filter\": {\"age\": {\"$gt\": 30}}, \"limit\": 20} "
           "หรือ {\"aggregate\": \"orders\", \"pipeline\": [...], \"cursor\": {}}";
  return "mongodb collections: " + list +
         "\nUse database commands written as JSON, e.g. {\"find\": \"users\", \"filter\": {\"age\": {\"$gt\": 30}}, "
         "\"limit\": 20} or {\"aggregate\": \"orders\", \"pipeline\": [...], \"cursor\": {}}";
}

// Holds no fields: each method works from its arguments alone, which lets one constant instance
// serve every connection.
class Mongo final : public Engine {
 public:
  std::string_view kind() const override { return "mongodb"; }
  uint16_t default_port() const override { return 27017; }
  // The document that would be sent is judged, in its own order and with repeated keys kept.
  bool reads_only(std::string_view text) const override { return mongo_reads_only(text); }

  bool has_url_scheme(std::string_view scheme) const override { return scheme == "mongodb" || scheme == "mongodb+srv"; }
  bool made_from_image(std::string_view name) const override { return starts_with(name, "mongo"); }
  Login container_login(const std::map<std::string, std::string>& env, const Json&) const override {
    return {first_set(env, "MONGO_INITDB_ROOT_USERNAME"), first_set(env, "MONGO_INITDB_ROOT_PASSWORD"),
            first_set(env, "MONGO_INITDB_DATABASE")};
  }

  Result<std::string> test(const DbTarget& target, std::stop_token stop) const override {
    return mongo_test(target.conn, target.password, stop);
  }

  Result<Json> objects(const DbTarget& target, std::stop_token stop) const override {
    return mongo_list_objects(target.conn, target.password, stop);
  }

  Result<std::vector<SchemaTable>> schema(const DbTarget& target, std::stop_token stop) const override {
    // The stop goes to the connecting as well as to the loop over collections, and the client
    // lives only for this call.
    MongoDb db = TRY(mongo_connect(target.conn, target.password, {}, stop));
    return mongo_schema(db, stop);
  }

  std::vector<SchemaCheck> insights(const std::vector<SchemaTable>& tables, Language language) const override {
    return mongo_insights(tables, language);
  }

  // Registered as the SQL runs are: the owner's stop shuts the client's sockets.
  Result<Json> statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                         std::stop_token stop) const override {
    // No engine stop is attached to this scope, so stop_statement finds no handle, skips its grace
    // period and requests the end at once, which reaches the call below through scope.token(). The
    // scope outlives that call, so the run leaves the registry only after its answer is made.
    RunScope scope(state, ask.run, std::move(stop));
    // A run id still in use is refused here, before the server is contacted.
    TRY(scope.admitted());
    return mongo_run_statement(target.conn, target.password, ask.text, ask.guard, scope.token());
  }

  std::string members_guide(app::AppState& state, std::string_view team, const config::DbConn& conn,
                            std::stop_token) const override {
    return collections_guide(state, team, conn);
  }
};

const Mongo mongo;

}  // namespace

const Engine& mongo_engine() { return mongo; }

}  // namespace molvane::db
