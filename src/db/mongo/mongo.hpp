#pragma once
// MongoDB on libmongoc: connecting from a stored connection (options set through the URI setters,
// never a pasted string), Extended JSON in and out, the connection test, the collection list and one
// typed command document under the read check.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"

typedef struct _bson_t bson_t;
typedef struct _mongoc_collection_t mongoc_collection_t;

namespace molvane::db {

class Engine;
const Engine& mongo_engine();

// An owned BSON document.
class MongoDoc {
 public:
  MongoDoc();  // empty document
  explicit MongoDoc(bson_t* adopted);
  MongoDoc(MongoDoc&&) noexcept;
  MongoDoc& operator=(MongoDoc&&) noexcept;
  ~MongoDoc();
  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }

 private:
  bson_t* doc_;
};

// Reads canonical or relaxed Extended JSON (version 2) as one document, members in the order written
// and repeated keys kept. Empty or blank text reads as {}. Fails with "Invalid JSON: ..." (with line
// and column), the converter's text for a malformed wrapper, or "Must be a JSON object".
Result<MongoDoc> parse_json_document(std::string_view text);

// The document as relaxed Extended JSON, members in stored order.
Json mongo_doc_to_json(const bson_t* doc);

// Whether the document only reads: its first key is one of the read commands, no key is repeated at
// the top level, and no "$merge" or "$out" key appears at any depth.
bool mongo_doc_reads_only(const bson_t* doc);
// The same check on typed text, judged on the document parse_json_document makes of it; text that
// does not parse is not a read.
bool mongo_reads_only(std::string_view text);

// Waits of one client. A stalled server ends a call after `socket`, unless a stop ends it first.
struct MongoWaits {
  std::chrono::milliseconds server_selection{8000};
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds socket{300000};
};

// A client and the connection's database; released when dropped. Used by one thread at a time.
class MongoDb {
 public:
  struct Impl;
  explicit MongoDb(std::unique_ptr<Impl> impl);
  MongoDb(MongoDb&&) noexcept;
  MongoDb& operator=(MongoDb&&) noexcept;
  ~MongoDb();

  // Runs the document as a database command and gives the reply document.
  Result<MongoDoc> command(const MongoDoc& cmd);
  // A new handle of the named collection (the caller destroys it); a missing one is not an error.
  mongoc_collection_t* collection(std::string_view name);
  // The collection names of the database, in the server's order.
  Result<std::vector<std::string>> collection_names();
  // Up to `limit` documents of the collection (empty filter, no sort); a document that fails to
  // arrive ends the reading with those before it.
  Result<std::vector<MongoDoc>> sample(const std::string& collection, int64_t limit);
  // The collection's index descriptions, as the server lists them.
  Result<std::vector<MongoDoc>> index_specs(const std::string& collection);
  // The database name in use (mongo_database_name).
  const std::string& name() const;
  // `text` with the connection's password masked.
  std::string masked(std::string text) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Creates the client: host ("127.0.0.1" by default) and port (27017), or the SRV form for an Atlas
// host with port 0; directConnection, the time-outs, tls and authSource=admin (with a user) set
// through libmongoc's URI setters. The password never appears in an error text.
// The MongoDB client library maps a shared-memory file of statistics for each process as it loads;
// removing its name at once (open_mongoc does) means a killed desk leaves nothing behind (nothing reads
// the statistics).
void forget_client_statistics_file();

// The connection's database: its trimmed `database`, else "test".
std::string mongo_database_name(const config::DbConn& conn);

// From a stop asked through `stop` on, every socket of the client is shut down, so a call waiting on
// a stalled server comes back at once.
Result<MongoDb> mongo_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                              const MongoWaits& waits = {}, std::stop_token stop = {});

// The connection test: "Connected · 3 collections" ("Connected" in the interface language).
Result<std::string> mongo_test(const config::DbConn& conn, const std::optional<std::string>& password,
                               std::stop_token stop, const MongoWaits& waits = {});

// The collections as [{"name":..., "kind":"collection"}], sorted by name in byte order.
Result<Json> mongo_list_objects(const config::DbConn& conn, const std::optional<std::string>& password,
                                std::stop_token stop, const MongoWaits& waits = {});

// Runs one typed command document and answers {"reply": <relaxed Extended JSON>}. Under the guard, a
// document that is not a read fails with "This connection is read-only" before connecting; a "$db"
// that names another database than the connection's fails at any guard.
Result<Json> mongo_run_statement(const config::DbConn& conn, const std::optional<std::string>& password,
                                 std::string_view text, ReadGuard guard, std::stop_token stop,
                                 const MongoWaits& waits = {});

}  // namespace molvane::db
