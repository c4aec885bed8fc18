#include "db/sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>

#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace fs = std::filesystem;

namespace {

void keep_sqlite_cell(sqlite3_stmt* st, int c, RowKeeper& keep) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER:
      return keep.value(static_cast<int64_t>(sqlite3_column_int64(st, c)));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, c);
      return keep.value(std::isfinite(d) ? Json(d) : Json(nullptr));
    }
    case SQLITE_TEXT: {
      // Only the cell's start is copied, as much as its bound keeps.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      // The text is fetched before its length, as SQLite asks, because the conversion to UTF-8 may
      // change the byte count.
      return keep.text(std::string_view(p ? p : "", p ? static_cast<size_t>(sqlite3_column_bytes(st, c)) : 0));
    }
    case SQLITE_BLOB:
      return keep.value(fmt::format("<blob {} bytes>", sqlite3_column_bytes(st, c)));
    default:
      return keep.value(nullptr);
  }
}

// Finalizes the statement on every way out; SQLite takes a null handle as nothing to do. The error
// lambda copies the message before this runs.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

Result<QueryRows> sqlite_run(SqlSession& s, std::string_view text, const AnswerBound& bound) {
  TRY(no_nul(text));  // SQLite too ends a statement at a NUL
  sqlite3* db = s.sqlite->db;
  auto error = [&] { return fail(timeout_text(err_text(sqlite3_errmsg(db)))); };
  Stmt stmt;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt.st, &tail) != SQLITE_OK) return error();
  if (!stmt.st) return fail(std::string("SQL is empty or comment only"));
  const char* end = text.data() + text.size();
  // Looks through what follows the first statement before that one is run. SELECT 1; -- done
  // passes, as the rest compiles to nothing, while SELECT 1; SELECT 2 is refused.
  while (tail && tail < end) {
    Stmt next;
    const char* rest = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next.st, &rest) != SQLITE_OK) return error();
    if (next.st) return fail(std::string("Multiple statements provided"));
    if (rest == tail) break;
    tail = rest;
  }
  // Nothing is bound on this path, so a placeholder is refused rather than run as NULL.
  if (int n = sqlite3_bind_parameter_count(stmt.st); n > 0)
    return fail(fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n));
  QueryRows out;
  RowKeeper keep(out, bound);
  int cols = sqlite3_column_count(stmt.st);
  for (int c = 0; c < cols; ++c) {
    const char* name = sqlite3_column_name(stmt.st, c);
    out.columns.push_back(to_valid_utf8(name ? name : ""));
  }
  for (;;) {
    int rc = sqlite3_step(stmt.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return error();
    if (cols == 0) continue;
    if (!keep.take_row()) break;  // the rest is never computed
    for (int c = 0; c < cols; ++c) keep_sqlite_cell(stmt.st, c, keep);
    keep.end_row();
  }
  // Set just for a statement without columns, such as a plain UPDATE; for one that returns
  // columns, list_to_json answers null.
  if (cols == 0) out.affected = static_cast<uint64_t>(sqlite3_changes64(db));
  return out;
}

// Whether `path`, every link followed, lies inside `folder` (itself resolved).
bool resolves_inside(const fs::path& path, const std::string& folder) {
  // canonical needs both paths to exist; if either cannot be resolved, the answer is no.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // Compared name by name, not as text: /a/proj is no parent of /a/project/x.db, since proj and
  // project differ.
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// SQLite calls this while a statement runs, on the same thread; 1 ends the statement with an
// "interrupted" error, which timeout_text recognises.
int sqlite_progress(void* p) {
  auto* link = static_cast<SqliteLink*>(p);
  return link->stopped.load() || steady_ms() > link->deadline_ms ? 1 : 0;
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
    // SQLite counts parameters from 1. A value goes in as text and a missing one as NULL; the
    // column's affinity may still turn the text 12 into a number. SQLITE_TRANSIENT has SQLite copy
    // the bytes.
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

Result<void> read_sqlite(SqlSession& session, std::vector<SchemaTable>& tables) {
  for (SchemaTable& table : tables) {
    std::string q = sqlite_engine().quote_ident(table.name);
    std::vector<std::pair<int64_t, std::string>> key;
    for (const Json& row : TRY(catalogue(session, "PRAGMA table_info(" + q + ")"))) {
      SchemaColumn column{cell_text(at(row, 1)), cell_text(at(row, 2)), cell_opt_text(at(row, 4))};
      int64_t position = cell_integer(at(row, 5)).value_or(0);
      // The cell is the column's place in the key, counted from 1, with 0 for none. PRIMARY KEY
      // (b, a) in a table declared as a, b gives a 2 and b 1; sorting key below restores b, a.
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
      // Built by hand, because an INTEGER PRIMARY KEY is the rowid itself and has no entry in
      // index_list.
      SchemaIndex primary{"PRIMARY KEY", {}, true, true};
      for (auto& [position, name] : key) primary.columns.push_back(std::move(name));
      table.indexes.push_back(std::move(primary));
    }
    for (const Json& row : TRY(catalogue(session, "PRAGMA index_list(" + q + ")"))) {
      if (cell_text(at(row, 3)) == "pk") continue;  // listed above, in key order
      SchemaIndex index{cell_text(at(row, 1)), {}, cell_integer(at(row, 2)) == 1, false};
      // An indexed expression has no column name, so its name cell is null.
      for (const Json& part :
           TRY(catalogue(session, "PRAGMA index_info(" + sqlite_engine().quote_ident(index.name) + ")")))
        index.columns.push_back(at(part, 2).is_null() ? "(expr)" : cell_text(at(part, 2)));
      table.indexes.push_back(std::move(index));
    }
  }
  return ok();
}

// An interrupt reaches only a statement already running: the flag ends one about to start too.
void interrupt(SqliteLink& link) {
  link.stopped = true;
  // open is tested and the interrupt sent under one lock, so close cannot free the handle in
  // between.
  MutexLock g(link.mutex);
  if (link.open) sqlite3_interrupt(link.db);
}

// Shares the link, so a stop after the session has closed still finds it; open is false by then
// and just the flag is set.
class SqliteStop final : public RunStop {
 public:
  explicit SqliteStop(std::shared_ptr<SqliteLink> link) : link_(std::move(link)) {}
  void stop() const override { interrupt(*link_); }

 private:
  std::shared_ptr<SqliteLink> link_;
};

// What a read may not call: loading code into the desk's own process, the shell's file functions
// (present where an extension brought them) and the tokenizer pointer.
constexpr std::array<std::string_view, 7> sqlite_effect_functions = {
    "load_extension", "readfile", "writefile", "edit", "fsdir", "zipfile", "fts3_tokenizer"};

class Sqlite final : public SqlEngine {
 public:
  std::string_view kind() const override { return "sqlite"; }
  bool file_based() const override { return true; }
  uint16_t default_port() const override { return 0; }

  // A file: nothing to wait on while opening.
  Result<SqlSession> open(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                          std::stop_token) const override {
    const config::DbConn& conn = target.conn;
    const std::string& folder = target.folder;
    SqlSession s;
    s.engine = this;
    s.read_only = guard == ReadGuard::on;
    fs::path path(conn.path);
    bool relative = !path.is_absolute();
    if (relative) path = fs::path(folder) / path;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      return fail(fill_positional(tr("ไม่พบไฟล์ฐานข้อมูล: {}", "Database file not found: {}"), {path.string()}));
    // A FIFO would block the open for good, a device would feed it without end.
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
      return fail(fill_positional(tr("ไม่ใช่ไฟล์ฐานข้อมูล: {}", "Not a database file: {}"), {path.string()}));
    // A relative path names a file of the project: a link planted there must not lead elsewhere.
    if (relative && !resolves_inside(path, folder))
      return fail(fill_positional(
          tr("ไฟล์ฐานข้อมูลอยู่นอกโฟลเดอร์โปรเจกต์: {}", "The database file is outside the project folder: {}"),
          {path.string()}));
    auto link = std::make_shared<SqliteLink>();
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    int flags = (s.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      // A failed open may still return a handle, which carries the message and has to be closed;
      // null means there was no memory for one.
      std::string e = err_text(db ? sqlite3_errmsg(db) : "out of memory");
      sqlite3_close_v2(db);
      return fail(e);
    }
    link->db = db;
    // With a limit of 60 seconds this is the present time plus 60000 ms.
    link->deadline_ms = steady_ms() + static_cast<int64_t>(limit_secs) * 1000;
    // Asked about every 10000 steps of SQLite's virtual machine. The handler gets a bare pointer,
    // so the link has to outlive it; close unhooks it before letting go.
    sqlite3_progress_handler(db, 10000, sqlite_progress, link.get());
    {
      MutexLock g(link->mutex);
      link->open = true;
    }
    s.sqlite = std::move(link);
    s.stopper = std::make_shared<SqliteStop>(s.sqlite);
    return s;
  }

  void close(SqlSession& session) const override {
    if (session.sqlite) {
      MutexLock g(session.sqlite->mutex);
      if (session.sqlite->open) {
        session.sqlite->open = false;
        sqlite3_progress_handler(session.sqlite->db, 0, nullptr, nullptr);
        sqlite3_close_v2(session.sqlite->db);
      }
    }
    // Outside the lock's scope, because this may free the link together with its mutex. It also
    // makes a second close do nothing.
    session.sqlite.reset();
  }

  // Captures the link, not the session, so it keeps working after the session is moved, as
  // SqlSession's move assignment needs.
  std::function<void()> breaker(const SqlSession& session) const override {
    return [link = session.sqlite] {
      if (link) interrupt(*link);
    };
  }

  Result<QueryRows> run(SqlSession& session, std::string_view text, const AnswerBound& bound) const override {
    return sqlite_run(session, text, bound);
  }

  Result<uint64_t> execute(SqlSession& session, std::string_view text,
                           const std::vector<SqlParam>& params) const override {
    return sqlite_execute(session, text, params);
  }

  // Leaves out SQLite's own tables, such as sqlite_sequence.
  std::string_view objects_sql() const override {
    return "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER "
           "BY name";
  }

  Result<Json> columns(SqlSession& session, std::string_view table) const override {
    QueryRows rows = TRY(run(session, "PRAGMA table_info(" + quote_ident(table) + ")", page_bound));
    Json out = Json::array();
    for (const Json& row : rows.rows) {
      auto cell = [&](size_t i) { return i < row.size() ? row[i] : Json(); };
      Json pk_cell = cell(5);
      bool pk = pk_cell.is_number_integer() && pk_cell.get<int64_t>() > 0;
      out.push_back(Json{{"name", cell(1)}, {"type", cell(2)}, {"pk", pk}});
    }
    return out;
  }

  Result<void> read_structure(SqlSession& session, std::vector<SchemaTable>& tables) const override {
    return read_sqlite(session, tables);
  }

  // A quoted name that is no column must fail, not turn into a text that matches nothing.
  void prepare_for_edit(SqlSession& session) const override {
    // Otherwise SQLite would read a misspelt "nmae" in a condition as the string 'nmae'. The
    // setting holds for this connection alone.
    sqlite3_db_config(session.sqlite->db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  }

  bool has_row_numbers() const override { return true; }

  // SQLite also takes [a;b] as one quoted name, so a semicolon within brackets ends nothing.
  std::vector<SqlLexing> lexings() const override { return {SqlLexing{.bracket_names = true}}; }
  std::span<const std::string_view> effect_functions() const override { return sqlite_effect_functions; }
};

// Sessions keep a pointer to this object as their engine, so it has to outlive them.
const Sqlite sqlite;

}  // namespace

const SqlEngine& sqlite_engine() { return sqlite; }

}  // namespace molvane::db
