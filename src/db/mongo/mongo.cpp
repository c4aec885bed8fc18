/*
 * Runs the desk's MongoDB work over libmongoc: testing a connection, listing collections, running
 * one command, and reading, saving and deleting documents. JSON text passes through the strict
 * parser and then libbson to become a MongoDoc, and replies come back through mongo_doc_to_json.
 * The free functions that talk to a server each build a MongoDb with mongo_connect, which must
 * come first because it opens the library behind mongoc(). A MongoDb keeps its state in a
 * heap-allocated Impl, shared with the stream initiator and the stop callback, so a stop on
 * another thread can end a blocked call by shutting its sockets down.
 */
#include "db/mongo/mongo.hpp"

#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/thread_safety.hpp"
#include "db/db.hpp"
#include "db/mongo/docs.hpp"
#include "db/mongo/lib.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// Compared exactly, and only with a command document's first key, which is the command's name.
// "aggregate" can also write, so it counts as a read only after has_write_stage has found no
// writing stage. A name added here becomes runnable on read-only connections.
constexpr std::array<std::string_view, 11> mongo_read_commands = {
    "find",      "ping",      "count",     "dbStats",     "explain",        "distinct",
    "collStats", "buildInfo", "aggregate", "listIndexes", "listCollections"};

// Extended JSON spells a typed value as an object with one of these keys, as in {"$oid": "..."}.
// Such text stands for a value, so parse_json_document refuses it at the top level; deeper down it
// is an ordinary typed member.
constexpr std::array<std::string_view, 16> wrapper_keys = {
    "$oid",        "$symbol",       "$regularExpression", "$numberInt",
    "$numberLong", "$numberDouble", "$numberDecimal",     "$binary",
    "$code",       "$scope",        "$timestamp",         "$date",
    "$minKey",     "$maxKey",       "$dbPointer",         "$undefined"};

// The suffix of MongoDB Atlas cluster hosts, which are reached through their SRV records.
constexpr std::string_view atlas_suffix = ".mongodb.net";

std::string stopped_text() { return tr("หยุดแล้วตามที่คุณขอ", "Stopped, as you asked"); }

// The message comes from a fixed-size buffer and may hold bytes that are not UTF-8, so it is
// repaired before it reaches the page. The result is never empty.
std::string bson_error_text(const bson_error_t& error) {
  std::string text = error.message;
  return text.empty() ? "MongoDB error" : to_valid_utf8(text);
}

// Writes the parsed tree back as JSON text for libbson's reader, keeping repeated keys and order; a
// whole number beyond 64 bits is written with a fraction so that it reads as a double.
void emit(const StrictNode& node, std::string& out) {
  using K = StrictNode::Kind;
  switch (node.kind) {
    case K::null:
      out += "null";
      return;
    case K::boolean:
      out += node.boolean ? "true" : "false";
      return;
    case K::number:
      out += node.number_text;
      // 9223372036854775807 passes unchanged and stays an integer, while 9223372036854775808
      // becomes 9223372036854775808.0, since BSON's 64-bit integer is signed.
      if (node.number == StrictNode::Number::unsigned_int &&
          node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out += ".0";
      }
      return;
    case K::string:
      append_json_string(out, node.string);
      return;
    case K::array:
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i) out += ',';
        emit(node.items[i], out);
      }
      out += ']';
      return;
    case K::object:
      out += '{';
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, node.members[i].key);
        out += ':';
        emit(node.members[i].value, out);
      }
      out += '}';
      return;
  }
}

// Searches every depth, because a stage sits inside the pipeline array and may be nested in
// another stage. In {"aggregate": "c", "pipeline": [{"$match": {}}, {"$out": "x"}]} the walk
// enters "pipeline", then "0" and "1", and stops at "$out". Only keys are looked at, so a string
// value "$out" does not count. The iterator is used up by the call.
bool has_write_stage(bson_iter_t* iter) {
  while (bson_iter_next(iter)) {
    std::string_view key = bson_iter_key(iter);
    if (key == "$merge" || key == "$out") return true;
    if (BSON_ITER_HOLDS_DOCUMENT(iter) || BSON_ITER_HOLDS_ARRAY(iter)) {
      bson_iter_t child;
      if (bson_iter_recurse(iter, &child) && has_write_stage(&child)) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Documents ----

MongoDoc::MongoDoc() : doc_(bson_new()) {}
// Takes ownership: the document must come from libbson's heap and must not be destroyed by the
// caller as well.
MongoDoc::MongoDoc(bson_t* adopted) : doc_(adopted) {}
// The source is left holding null, which the destructor and the move assignment both check for, so
// one bson_t is destroyed once.
MongoDoc::MongoDoc(MongoDoc&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
MongoDoc& MongoDoc::operator=(MongoDoc&& other) noexcept {
  // Without this check a self-move would destroy the document and then keep the pointer to it.
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}
MongoDoc::~MongoDoc() {
  if (doc_) bson_destroy(doc_);
}

Result<MongoDoc> parse_json_document(std::string_view text) {
  // Blank text counts as an empty document, so an empty filter box matches the whole collection.
  std::string_view source = trim_unicode(text).empty() ? std::string_view("{}") : text;
  // Repeated keys are kept rather than merged, so that mongo_doc_reads_only can see them and
  // refuse the command.
  auto tree = parse_strict_json(source, StrictOptions{.duplicates = Duplicates::keep});
  if (!tree) return fail(tr("JSON ไม่ถูกต้อง:", "Invalid JSON:") + " " + tree.error().text());
  const auto must_be_object = [] { return fail(tr("ต้องเป็นออบเจกต์ JSON", "Must be a JSON object")); };
  // An array, a string or a bare null is valid JSON but no document.
  if (!tree->is_object()) return must_be_object();
  // Only the first key is tested: {"$oid": "..."} is refused here, while {"_id": {"$oid": "..."}}
  // passes and gets its typed value from libbson.
  if (!tree->members.empty() &&
      std::find(wrapper_keys.begin(), wrapper_keys.end(), tree->members.front().key) != wrapper_keys.end()) {
    return must_be_object();
  }
  std::string json;
  emit(*tree, json);
  bson_error_t error{};
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (!doc) return fail(bson_error_text(error));
  return MongoDoc(doc);
}

namespace {

// The page reads a JSON number as a double: a 64-bit integer it cannot hold exactly stays a
// $numberLong, so that an edit or a delete by that value reaches this document and not a neighbour.
void keep_exact_integers(Json& value) {
  // 2^53 - 1, or 9007199254740991. A double would turn 9007199254740993 into 9007199254740992, so
  // that value leaves as {"$numberLong": "9007199254740993"}, which parse_json_document reads back
  // as the same integer.
  constexpr std::int64_t most_exact = (std::int64_t{1} << 53) - 1;
  if (value.is_structured()) {
    for (Json& member : value) keep_exact_integers(member);
  } else if (value.is_number_unsigned()) {
    // The unsigned case has to come before the signed one: is_number_integer is true for unsigned
    // values too, and reading a large one as int64 would change it.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(most_exact))
      value = Json{{"$numberLong", std::to_string(value.get<std::uint64_t>())}};
  } else if (value.is_number_integer()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n > most_exact || n < -most_exact) value = Json{{"$numberLong", std::to_string(n)}};
  }
}

}  // namespace

// A document that cannot be written as JSON or read back gives an empty object, not an error. The
// text belongs to libbson and is freed with bson_free on both outcomes of the parse.
Json mongo_doc_to_json(const bson_t* doc) {
  std::size_t len = 0;
  char* text = bson_as_relaxed_extended_json(doc, &len);
  if (!text) return Json::object();
  auto parsed = parse_json(std::string_view(text, len));
  bson_free(text);
  if (!parsed) return Json::object();
  keep_exact_integers(*parsed);
  return *parsed;
}

// Answers true only when the document has members, its first key is a listed command, no top-level
// key repeats and no writing stage is found. Everything else, an unreadable document included,
// counts as a write.
bool mongo_doc_reads_only(const bson_t* doc) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, doc)) return false;
  std::set<std::string> seen;
  bool first = true;
  while (bson_iter_next(&iter)) {
    std::string key = bson_iter_key(&iter);
    // Order matters in a command document: {"find": "c", "filter": {}} is a find, while {"filter":
    // {}, "find": "c"} is refused because its first key is no listed command.
    if (first && std::find(mongo_read_commands.begin(), mongo_read_commands.end(), key) == mongo_read_commands.end()) {
      return false;
    }
    first = false;
    // The server and the check could read different members of a repeated key.
    if (!seen.insert(key).second) return false;
  }
  // An empty document never entered the loop, so its command name was never checked.
  if (first) return false;
  // The first pass left the iterator at the end, so the search for writing stages needs a fresh
  // start.
  bson_iter_init(&iter, doc);
  return !has_write_stage(&iter);
}

// Text that does not parse is not a read.
bool mongo_reads_only(std::string_view text) {
  auto doc = parse_json_document(text);
  return doc && mongo_doc_reads_only(doc->get());
}

// ---- The client ----

struct MongoDb::Impl {
  // The database handle below is made from this client, so the destructor lets go of the database
  // first and the client after it.
  mongoc_client_t* client = nullptr;
  mongoc_database_t* db = nullptr;
  std::string name;
  std::optional<std::string> password;  // masked in every error: a server may quote it back
  // A call cannot be interrupted inside libmongoc: a stop shuts the client's sockets down instead,
  // through copies of their descriptors kept here (a copy is never reused for another file while
  // the client lives, whatever libmongoc closes).
  Mutex sockets_mutex;
  // Duplicates made by kept_stream and owned here. They are closed only in the destructor.
  std::vector<int> sockets GUARDED_BY(sockets_mutex);
  // Set once and never cleared: after a stop, each socket kept_stream manages to copy is shut down
  // as soon as it is made, so a reconnect inside libmongoc cannot carry the call on.
  bool ended GUARDED_BY(sockets_mutex) = false;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop;

  // Shuts the sockets down without closing them. A blocked read or write then returns in the
  // thread that runs the call, and libmongoc reports it there as an ordinary failure.
  void end_sockets() EXCLUDES(sockets_mutex) {
    MutexLock g(sockets_mutex);
    ended = true;
    for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  }
  ~Impl() {
    on_stop.reset();  // waits for a stop being run on another thread
    if (db) mongoc().mongoc_database_destroy(db);
    if (client) mongoc().mongoc_client_destroy(client);
    // Closed last: the callback is gone by now and the client no longer runs, so nothing can still
    // shut down a number that the system may hand out again.
    MutexLock g(sockets_mutex);
    for (int fd : sockets) ::close(fd);
  }
};

namespace {

// The descriptor under a socket stream of libmongoc, or -1. The socket's descriptor is the first
// member of libmongoc's socket record, which the library does not expose; it is taken only when the
// descriptor's own address and peer are the socket's.
int stream_descriptor(mongoc_stream_t* stream) {
  // A stream without a base is its own base; the socket stream's type is 1.
  for (;;) {
    // The client's stream may be layered, for example a buffer over TLS over the socket. Each step
    // goes one layer down until a stream has nothing beneath it.
    mongoc_stream_t* base = mongoc().mongoc_stream_get_base_stream(stream);
    if (!base || base == stream) break;
    stream = base;
  }
  constexpr int socket_stream = 1;
  // Other stream types hold no socket record, so the cast below is made only for this one.
  if (stream->type != socket_stream) return -1;
  mongoc_socket_t* sock = mongoc().mongoc_stream_socket_get_socket(reinterpret_cast<mongoc_stream_socket_t*>(stream));
  if (!sock) return -1;
  int fd = -1;
  std::memcpy(&fd, sock, sizeof fd);
  if (fd < 0) return -1;
  // Both start zeroed, so bytes that neither call fills in compare equal.
  sockaddr_storage theirs{}, ours{};
  socklen_t theirs_len = sizeof theirs, ours_len = sizeof ours;
  if (mongoc().mongoc_socket_getsockname(sock, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 || theirs_len != ours_len ||
      std::memcmp(&theirs, &ours, ours_len) != 0)
    return -1;
  // Only borrowed: libmongoc still owns and closes this descriptor, which is why kept_stream makes
  // a copy.
  return fd;
}

// Every stream of the client as libmongoc makes it, its socket kept for a stop.
mongoc_stream_t* kept_stream(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                             bson_error_t* error) {
  auto* impl = static_cast<MongoDb::Impl*>(user_data);
  // The default initiator expects the client as its user data, whereas this function was
  // registered with the Impl; hence impl->client here.
  mongoc_stream_t* stream = mongoc().mongoc_client_default_stream_initiator(uri, host, impl->client, error);
  if (!stream) return nullptr;
  int fd = stream_descriptor(stream);
  // shutdown acts on the connection, not on one descriptor, so using it on the copy also ends
  // libmongoc's own reads and writes.
  int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  // Without a copy the stream still works, but a stop cannot reach it and the socket timeout set
  // in mongo_connect bounds the wait.
  if (copy >= 0) {
    MutexLock g(impl->sockets_mutex);
    impl->sockets.push_back(copy);
    // Checked under the lock that end_sockets takes. A stop either finds the copy in the list, or
    // ran earlier and is seen here, so a socket made during a stop is not missed.
    if (impl->ended) ::shutdown(copy, SHUT_RDWR);
  }
  return stream;
}

}  // namespace

MongoDb::MongoDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MongoDb::MongoDb(MongoDb&&) noexcept = default;
MongoDb& MongoDb::operator=(MongoDb&&) noexcept = default;
MongoDb::~MongoDb() = default;

const std::string& MongoDb::name() const { return impl_->name; }

std::string MongoDb::masked(std::string text) const { return without_password(std::move(text), impl_->password); }

Result<MongoDoc> MongoDb::command(const MongoDoc& cmd) {
  bson_t* reply = bson_new();
  bson_error_t error{};
  bool done = mongoc().mongoc_database_command_simple(impl_->db, cmd.get(), nullptr, reply, &error);
  // Adopted before the result is looked at, so the reply is freed on failure too.
  MongoDoc out(reply);
  if (!done) return fail(masked(bson_error_text(error)));
  return out;
}

// The caller owns the handle and must destroy it before this MongoDb goes; the document calls
// below hold it in a Collection.
mongoc_collection_t* MongoDb::collection(std::string_view name) {
  return mongoc().mongoc_database_get_collection(impl_->db, std::string(name).c_str());
}

Result<std::vector<std::string>> MongoDb::collection_names() {
  bson_error_t error{};
  char** names = mongoc().mongoc_database_get_collection_names_with_opts(impl_->db, nullptr, &error);
  if (!names) return fail(masked(bson_error_text(error)));
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

namespace {

// Reads a cursor to its end. A failure before the first document means the call never started and
// is the answer; a later one ends the reading with what has come.
Result<std::vector<MongoDoc>> drain(mongoc_cursor_t* cursor) {
  // The cursor lends each document only until the next call on it, so each is copied. With an
  // error after three documents the three are returned; with an error before the first, the error
  // is. The cursor is destroyed here in either case, after its error has been read.
  std::vector<MongoDoc> out;
  const bson_t* doc = nullptr;
  while (mongoc().mongoc_cursor_next(cursor, &doc)) out.emplace_back(bson_copy(doc));
  bson_error_t error{};
  bool broken = mongoc().mongoc_cursor_error(cursor, &error);
  mongoc().mongoc_cursor_destroy(cursor);
  if (broken && out.empty()) return fail(bson_error_text(error));
  return out;
}

}  // namespace

Result<std::vector<MongoDoc>> MongoDb::sample(const std::string& collection, int64_t limit) {
  mongoc_collection_t* coll = mongoc().mongoc_database_get_collection(impl_->db, collection.c_str());
  bson_t filter = BSON_INITIALIZER;
  bson_t opts = BSON_INITIALIZER;
  // Passed on as given, unlike the page size in mongo_find_docs; MongoDB takes 0 as no limit.
  BSON_APPEND_INT64(&opts, "limit", limit);
  auto out = drain(mongoc().mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr));
  // drain does not know the password, so its error is masked here.
  if (!out) out = fail(masked(out.error()));
  bson_destroy(&opts);
  bson_destroy(&filter);
  mongoc().mongoc_collection_destroy(coll);
  return out;
}

Result<std::vector<MongoDoc>> MongoDb::index_specs(const std::string& collection) {
  mongoc_collection_t* coll = mongoc().mongoc_database_get_collection(impl_->db, collection.c_str());
  auto out = drain(mongoc().mongoc_collection_find_indexes_with_opts(coll, nullptr));
  if (!out) out = fail(masked(out.error()));
  mongoc().mongoc_collection_destroy(coll);
  return out;
}

// The name carries the process number, such as "/mongoc-4321" for process 4321, so this must run
// in the process that called mongoc_init, and after that call.
void forget_client_statistics_file() {
  // The library's own name for it; the mapping stays, only the name goes.
  std::string name = "/mongoc-" + std::to_string(::getpid());
  (void)::shm_unlink(name.c_str());  // already gone, or never made: nothing to leave behind
}

// Both mongo_connect and the "$db" check in mongo_run_statement take the name from here, so the
// name checked is the name used. Spaces around it are dropped.
std::string mongo_database_name(const config::DbConn& conn) {
  std::string name = trim_unicode(conn.database);
  return name.empty() ? "test" : name;
}

// Success means that the settings were accepted, not that a server answered: libmongoc connects on
// the first operation. Wrong credentials or an unreachable host therefore show up in the caller's
// first command.
Result<MongoDb> mongo_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                              const MongoWaits& waits, std::stop_token stop) {
  if (!valid_db_host(conn.host)) return fail(invalid_host_text());
  // Must come before any use of mongoc(), whose table may hold null pointers if the library did
  // not open.
  if (auto opened = open_mongoc(); !opened) return fail(opened.error());
  std::string host = conn.host.empty() ? "127.0.0.1" : conn.host;
  // An Atlas host with port 0 goes through its SRV records. The same host with a port given is
  // treated as a plain server.
  bool srv = conn.port == 0 && host.size() >= 12 && host.ends_with(atlas_suffix);
  bson_error_t error{};
  mongoc_uri_t* uri = nullptr;
  if (srv) {
    // No setter takes an SRV name; the host has passed valid_db_host, so it cannot carry options.
    std::string text = "mongodb+srv://" + host + "/";
    uri = mongoc().mongoc_uri_new_with_error(text.c_str(), &error);
  } else {
    uri = mongoc().mongoc_uri_new_for_host_port(host.c_str(), conn.port == 0 ? 27017 : conn.port);
    if (!uri) bson_set_error(&error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "Invalid host");
  }
  if (!uri) return fail(without_password(bson_error_text(error), password));
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> owned_uri(uri, mongoc().mongoc_uri_destroy);
  // Zero or a negative wait becomes 1 ms and a longer one than the option can hold becomes
  // 2147483647 ms, so the cast cannot overflow.
  const auto ms = [](std::chrono::milliseconds d) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(d.count(), 1, std::numeric_limits<std::int32_t>::max()));
  };
  bool set = true;
  // Talks to the named host alone, without looking for the other members of its replica set. An
  // SRV name stands for several hosts, so the option cannot be combined with it.
  if (!srv) set = set && mongoc().mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
  set = set &&
        mongoc().mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms(waits.server_selection));
  set = set && mongoc().mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, ms(waits.connect));
  set = set && mongoc().mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms(waits.socket));
  // mongodb+srv turns TLS on by itself, so the setting matters only for a plain host.
  if (conn.tls && !srv) set = set && mongoc().mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, true);
  if (!conn.user.empty()) {
    // Name and password go through setters and not into the URI's text, so characters such as "@"
    // or "/" need no escaping. The account is looked up in "admin", whichever database the
    // connection names.
    set = set && mongoc().mongoc_uri_set_username(uri, conn.user.c_str());
    if (password) set = set && mongoc().mongoc_uri_set_password(uri, password->c_str());
    set = set && mongoc().mongoc_uri_set_auth_source(uri, "admin");
  }
  if (!set) return fail("The MongoDB connection settings are not valid");
  mongoc_client_t* client = mongoc().mongoc_client_new_from_uri_with_error(uri, &error);
  if (!client) return fail(without_password(bson_error_text(error), password));
  auto impl = std::make_unique<MongoDb::Impl>();
  impl->client = client;
  impl->password = password;
  // The Impl's address is handed out here and to the stop callback. It stays valid when the
  // MongoDb is moved, since only the owning pointer moves. Both must be in place before the first
  // operation opens a socket.
  mongoc().mongoc_client_set_stream_initiator(client, kept_stream, impl.get());
  MongoDb::Impl* raw = impl.get();
  // If a stop was already requested, the callback runs inside this constructor: no socket exists
  // yet, but "ended" is set and kept_stream shuts down the ones that follow.
  impl->on_stop = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(stop), std::function<void()>([raw] { raw->end_sockets(); }));
  mongoc().mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  impl->name = mongo_database_name(conn);
  impl->db = mongoc().mongoc_client_get_database(client, impl->name.c_str());
  return MongoDb(std::move(impl));
}

Result<std::string> mongo_test(const config::DbConn& conn, const std::optional<std::string>& password,
                               std::stop_token stop, const MongoWaits& waits) {
  if (stop.stop_requested()) return fail(stopped_text());
  auto db = mongo_connect(conn, password, waits, stop);
  if (!db) return fail(db.error());
  MongoDoc ping;
  // The first exchange with the server, which shows whether it can be reached at all before the
  // collections are listed.
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  if (auto pong = db->command(ping); !pong) return fail(pong.error());
  if (stop.stop_requested()) return fail(stopped_text());
  auto names = db->collection_names();
  if (!names) return fail(names.error());
  return tr("เชื่อมต่อแล้ว", "Connected") + " \u00b7 " + std::to_string(names->size()) + " collections";
}

Result<Json> mongo_list_objects(const config::DbConn& conn, const std::optional<std::string>& password,
                                std::stop_token stop, const MongoWaits& waits) {
  if (stop.stop_requested()) return fail(stopped_text());
  auto db = mongo_connect(conn, password, waits, stop);
  if (!db) return fail(db.error());
  auto names = db->collection_names();
  if (!names) return fail(names.error());
  // Sorted here so that the list does not depend on the order the server answers in.
  std::sort(names->begin(), names->end());
  Json out = Json::array();
  for (const auto& n : *names) out.push_back(Json{{"name", n}, {"kind", "collection"}});
  return out;
}

Result<Json> mongo_run_statement(const config::DbConn& conn, const std::optional<std::string>& password,
                                 std::string_view text, ReadGuard guard, std::stop_token stop,
                                 const MongoWaits& waits) {
  // The document judged is the one sent.
  auto doc = parse_json_document(text);
  // With the guard on, text that does not parse gets the read-only answer as well; its parse error
  // is shown only with the guard off.
  if (guard == ReadGuard::on && (!doc || !mongo_doc_reads_only(doc->get()))) {
    return fail(tr("การเชื่อมต่อนี้อ่านได้อย่างเดียว", "This connection is read-only"));
  }
  if (!doc) return fail(doc.error());
  // The command runs on the connection's database only: a "$db" naming another would run it there.
  std::string name = mongo_database_name(conn);
  bson_iter_t iter;
  // Looks at each top-level "$db", not just the first, and refuses one that is not a string. This
  // happens before connecting, so a refused command never reaches the server.
  if (bson_iter_init(&iter, doc->get()))
    while (bson_iter_next(&iter))
      if (std::string_view(bson_iter_key(&iter)) == "$db" &&
          !(BSON_ITER_HOLDS_UTF8(&iter) && std::string_view(bson_iter_utf8(&iter, nullptr)) == name))
        return fail(fill_positional(
            tr("คำสั่งใช้ได้กับฐานข้อมูลของการเชื่อมต่อนี้ ({}) เท่านั้น", "The command may use only this connection's database ({})"),
            {name}));
  if (stop.stop_requested()) return fail(stopped_text());
  auto db = mongo_connect(conn, password, waits, stop);
  if (!db) return fail(db.error());
  auto reply = db->command(*doc);
  // A stop makes the command fail with a network error; the user is told of the stop instead.
  if (!reply && stop.stop_requested()) return fail(stopped_text());
  if (!reply) return fail(reply.error());
  Json out = Json::object();
  out["reply"] = mongo_doc_to_json(reply->get());
  return out;
}

// ---- documents ----------------------------------------------------------------------------------

namespace {

// Declared after the MongoDb in each caller, so it is destroyed first, while the client it came
// from still lives. It must not be copied, or the handle would be destroyed twice.
struct Collection {
  mongoc_collection_t* handle = nullptr;
  ~Collection() {
    if (handle) mongoc().mongoc_collection_destroy(handle);
  }
};

// A missing field counts as 0, and the width of the number the server sent does not matter.
int64_t reply_count(const bson_t* reply, const char* name) {
  bson_iter_t it;
  return bson_iter_init_find(&it, reply, name) ? bson_iter_as_int64(&it) : 0;
}

}  // namespace

Result<Json> mongo_find_docs(const config::DbConn& conn, const std::optional<std::string>& password,
                             std::string_view collection, std::string_view filter, uint64_t skip, int64_t limit,
                             std::stop_token stop, const MongoWaits& waits) {
  if (stop.stop_requested()) return fail(stopped_text());
  MongoDb db = TRY(mongo_connect(conn, password, waits, stop));
  MongoDoc where = TRY(parse_json_document(filter));
  Collection c{db.collection(collection)};
  bson_error_t error{};
  // A separate request from the find below, so documents added or removed in between can make the
  // total and the page disagree.
  int64_t total = mongoc().mongoc_collection_count_documents(c.handle, where.get(), nullptr, nullptr, nullptr, &error);
  if (total < 0) return fail(db.masked(bson_error_text(error)));
  if (stop.stop_requested()) return fail(stopped_text());
  MongoDoc opts;
  // BSON has no unsigned 64-bit integer; without the cap a huge skip would turn negative. The
  // answer's "skip" repeats the value asked for.
  BSON_APPEND_INT64(opts.get(), "skip", static_cast<int64_t>(std::min<uint64_t>(skip, INT64_MAX)));
  // A limit of 500 becomes 200 and 0 becomes 1; sent as it is, 0 would ask for the whole
  // collection.
  BSON_APPEND_INT64(opts.get(), "limit", std::clamp<int64_t>(limit, 1, 200));
  std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
      mongoc().mongoc_collection_find_with_opts(c.handle, where.get(), opts.get(), nullptr),
      mongoc().mongoc_cursor_destroy);
  Json docs = Json::array();
  const bson_t* doc = nullptr;
  while (mongoc().mongoc_cursor_next(cursor.get(), &doc)) docs.push_back(mongo_doc_to_json(doc));
  // A page cut short by a lost cursor or connection is never shown as the whole page.
  if (mongoc().mongoc_cursor_error(cursor.get(), &error)) return fail(db.masked(bson_error_text(error)));
  Json out = Json::object();
  out["docs"] = std::move(docs);
  out["total"] = static_cast<uint64_t>(total);
  out["skip"] = skip;
  return out;
}

Result<std::string> mongo_save_doc(const config::DbConn& conn, const std::optional<std::string>& password,
                                   std::string_view collection, std::string_view text, std::stop_token stop,
                                   const MongoWaits& waits) {
  if (stop.stop_requested()) return fail(stopped_text());
  MongoDb db = TRY(mongo_connect(conn, password, waits, stop));
  MongoDoc doc = TRY(parse_json_document(text));
  Collection c{db.collection(collection)};
  bson_error_t error{};
  bson_iter_t id;
  if (bson_iter_init_find(&id, doc.get(), "_id")) {
    MongoDoc where;
    // Copies the value with its BSON type, so an ObjectId finds an ObjectId and not a string with
    // the same digits. The 3 is the length of "_id".
    bson_append_iter(where.get(), "_id", 3, &id);
    MongoDoc reply;
    if (!mongoc().mongoc_collection_replace_one(c.handle, where.get(), doc.get(), nullptr, reply.get(), &error))
      return fail(db.masked(bson_error_text(error)));
    // Counts matches, not changes: saving a document unedited matches 1, modifies 0 and is still
    // "Saved". No upsert is asked for, so a document deleted meanwhile is not created again.
    if (reply_count(reply.get(), "matchedCount") == 0)
      return fail(tr("ไม่พบเอกสารที่มี _id นี้ (อาจถูกลบไปแล้ว)", "No document with this _id (it may have been deleted)"));
    return tr("บันทึกแล้ว", "Saved");
  }
  // Without an "_id" in the text, libmongoc adds a new ObjectId.
  if (!mongoc().mongoc_collection_insert_one(c.handle, doc.get(), nullptr, nullptr, &error))
    return fail(db.masked(bson_error_text(error)));
  return tr("เพิ่มเอกสารใหม่แล้ว", "New document added");
}

Result<uint64_t> mongo_delete(const config::DbConn& conn, const std::optional<std::string>& password,
                              std::string_view collection, const Json& id, std::stop_token stop,
                              const MongoWaits& waits) {
  if (stop.stop_requested()) return fail(stopped_text());
  MongoDb db = TRY(mongo_connect(conn, password, waits, stop));
  Json wrapped = Json::object();
  // Wrapping puts the id below the top level, where a value such as {"$oid": "..."} is accepted
  // and becomes a real ObjectId. The number 5 and the string "5" stay different ids.
  wrapped["_id"] = id;
  MongoDoc where = TRY(parse_json_document(wrapped.dump()));
  Collection c{db.collection(collection)};
  bson_error_t error{};
  MongoDoc reply;
  if (!mongoc().mongoc_collection_delete_one(c.handle, where.get(), nullptr, reply.get(), &error))
    return fail(db.masked(bson_error_text(error)));
  // 0 means that no document had this id, which is an answer and not an error.
  return static_cast<uint64_t>(reply_count(reply.get(), "deletedCount"));
}

}  // namespace molvane::db
