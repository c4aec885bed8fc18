#pragma once
// The database engines behind one interface: what the data page, the members' tools and the
// finder ask of SQLite, PostgreSQL, MySQL/MariaDB, Redis and MongoDB, one folder each, and
// engine_for() choosing one from a connection's kind. Nothing else in the area asks which engine
// it talks to.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/db.hpp"
#include "db/lexer.hpp"
#include "db/schema.hpp"

namespace molvane::app {
struct AppState;
}

namespace molvane::db {

class Engine {
 public:
  virtual ~Engine() = default;
  // The connection's kind ("sqlite", "postgres", "mysql", "redis", "mongodb"): the choosing table's key.
  virtual std::string_view kind() const = 0;
  // A file rather than a server (its path names it; no host, port or login).
  virtual bool file_based() const { return false; }
  // The server's usual port; 0 for a file.
  virtual uint16_t default_port() const = 0;
  // The read check: whether the text only reads, judged from the text alone.
  virtual bool reads_only(std::string_view text) const = 0;
  // connect: an SQL session (open), the connection's password masked in what it says then and in every
  // error of the session after; an engine that speaks no SQL refuses with unsupported_kind. A stop
  // asked through `stop` ends the connecting (and, once open, whatever the session waits for).
  Result<SqlSession> connect(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                             std::stop_token stop = {}) const;
  // test: the connection test's line ("Connected · …").
  virtual Result<std::string> test(const DbTarget& target, std::stop_token stop) const = 0;
  // objects: the tables and views (or collections) as [{"name", "kind"}].
  virtual Result<Json> objects(const DbTarget& target, std::stop_token stop) const;
  // schema: the structure, and the design findings drawn from it.
  virtual Result<std::vector<SchemaTable>> schema(const DbTarget& target, std::stop_token stop) const = 0;
  virtual std::vector<SchemaCheck> insights(const std::vector<SchemaTable>& tables, Language language) const = 0;
  // statement: one typed statement (or command) and its answer.
  virtual Result<Json> statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                                 std::stop_token stop) const = 0;
  // table page: one page of a table's rows, without their count; an engine without tables refuses as
  // connect does.
  virtual Result<Json> table_page(const DbTarget& target, const PageAsk& ask, std::stop_token stop) const;
  // The rows of a table that the filter (a condition, empty for none) keeps; refused as table_page is.
  // Its session is the run's: the owner's stop ends it as it ends a statement.
  virtual Result<uint64_t> row_count(const DbTarget& target, std::string_view table, std::string_view filter,
                                     RunScope& run) const;
  // What a member's db_list says of the project's database: its tables or collections and how to ask it.
  virtual std::string members_guide(app::AppState& state, std::string_view team, const config::DbConn& conn,
                                    std::stop_token stop) const = 0;
  // ---- for the finder ---------------------------------------------------------------------------
  // Whether a connection address with this scheme ("postgresql://…") is one of this engine's.
  virtual bool has_url_scheme(std::string_view /*scheme*/) const { return false; }
  // Whether a container image of this name (lower-case, no registry, tag or digest) runs this engine.
  virtual bool made_from_image(std::string_view /*name*/) const { return false; }
  // The login a container of this engine is given by its environment (user, password, database)
  // and its start command.
  struct Login {
    std::string user, password, database;
  };
  virtual Login container_login(const std::map<std::string, std::string>& /*env*/, const Json& /*command*/) const {
    return {};
  }

 protected:
  // The engine's own opening of an SQL session, which connect() wraps; a server's waits end on `stop`.
  virtual Result<SqlSession> open(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                                  std::stop_token stop) const;
};

// The engine of a connection's kind; none for a kind the desk does not know.
const Engine* engine_for(std::string_view kind);
// Every engine, in the finder's order of asking.
std::vector<const Engine*> all_engines();

// The SQL engines share the page's jobs and differ in their dialect and client: stop is the
// RunStop each makes when it connects.
class SqlEngine : public Engine {
 public:
  // The statement check, and no call of the engine's effect_functions in any of its lexings.
  bool reads_only(std::string_view text) const override;
  Result<std::string> test(const DbTarget& target, std::stop_token stop) const override;
  Result<Json> objects(const DbTarget& target, std::stop_token stop) const override;
  Result<std::vector<SchemaTable>> schema(const DbTarget& target, std::stop_token stop) const override;
  std::vector<SchemaCheck> insights(const std::vector<SchemaTable>& tables, Language language) const override;
  Result<Json> statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                         std::stop_token stop) const override;
  Result<Json> table_page(const DbTarget& target, const PageAsk& ask, std::stop_token stop) const override;
  Result<uint64_t> row_count(const DbTarget& target, std::string_view table, std::string_view filter,
                             RunScope& run) const override;
  std::string members_guide(app::AppState& state, std::string_view team, const config::DbConn& conn,
                            std::stop_token stop) const override;

  // ---- the client -------------------------------------------------------------------------------
  // Closes the session's client (its handle may already be gone: a moved-from session).
  virtual void close(SqlSession& session) const = 0;
  // What ends the session's waits from another thread; the client stays open while it may run.
  virtual std::function<void()> breaker(const SqlSession& session) const = 0;
  // One statement, its rows kept within `bound` as they arrive.
  virtual Result<QueryRows> run(SqlSession& session, std::string_view text, const AnswerBound& bound) const = 0;
  // A typed statement (the caller has trimmed it).
  virtual Result<QueryRows> run_typed(SqlSession& session, std::string_view prepared, const AnswerBound& bound) const {
    return run(session, prepared, bound);
  }
  // Runs `text` once, its "?" placeholders (outside quotes) taking `params` as real bound parameters,
  // and answers the affected-row count.
  virtual Result<uint64_t> execute(SqlSession& session, std::string_view text,
                                   const std::vector<SqlParam>& params) const = 0;

  // ---- the dialect ------------------------------------------------------------------------------
  virtual std::string quote_ident(std::string_view name) const { return "\"" + doubled(name, '"') + "\""; }
  virtual std::string quote_table(std::string_view table) const { return quote_ident(table); }
  // The statement listing tables and views: their name and a type holding "view" for a view.
  virtual std::string_view objects_sql() const = 0;
  // The table's columns as [{"name", "type", "pk"}].
  virtual Result<Json> columns(SqlSession& session, std::string_view table) const = 0;
  // Fills the listed tables' columns, relations and indexes from the catalogue.
  virtual Result<void> read_structure(SqlSession& session, std::vector<SchemaTable>& tables) const = 0;
  // Whether the engine indexes a foreign key's columns itself (so a missing index is no finding).
  virtual bool indexes_relations() const { return false; }
  virtual std::string_view begin_text() const { return "BEGIN"; }
  // Before a row edit: what the session needs so that a quoted name that is no column fails.
  virtual void prepare_for_edit(SqlSession& /*session*/) const {}
  // Whether a table without a primary key is still edited by row number ("__rowid__").
  virtual bool has_row_numbers() const { return false; }

  // ---- the read check ---------------------------------------------------------------------------
  // Every way the engine's server may read a text apart (more than one where its settings decide).
  virtual std::vector<SqlLexing> lexings() const = 0;
  // The functions a read may not call, lower-case ("…*" names a prefix): those whose effect outlives
  // the read-only transaction (signalling other sessions, notifying, resetting statistics, locks
  // held by the session, reaching other servers) and those that read or write the server's files.
  virtual std::span<const std::string_view> effect_functions() const = 0;
};

}  // namespace molvane::db
