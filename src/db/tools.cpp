// The members' database tools. The connection is judged on a copy taken under the configuration
// lock; after the owner's decision it is looked up again by its id, so a settings change during the
// wait refuses rather than runs the statement somewhere else.
#include "db/tools.hpp"

#include <fmt/format.h>

#include <optional>

#include "app/facts.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/engine.hpp"
#include "frame/i18n.hpp"
#include "runner/approvals.hpp"

namespace molvane::db {

namespace {

// Any value of `ai` other than these two keeps the connection closed, so an unknown setting
// refuses instead of opening. "ask" and "read" differ only for statements that change data.
bool opened_to_members(const config::DbConn& c) { return c.ai == "ask" || c.ai == "read"; }

// A copy of the settings at one moment: it stays readable after the configuration lock is let go
// and does not follow later changes, which is what lets same_place compare before and after the
// owner's wait.
struct ToolConn {
  config::DbConn conn;
  std::string folder;  // the project's, which a relative SQLite path is read from
};

// The first connection that matches by id or name wins. `by_id_only` is for the lookup after an
// approval, when the name the member gave may have passed to another connection.
std::optional<ToolConn> find_tool_conn(app::AppState& state, std::string_view team, std::string_view database,
                                       bool by_id_only) {
  // Held until the return, so the pointer into the teams stays valid while the ToolConn is copied
  // out.
  auto config = facts_of(state).config.lock();
  const config::Team* t = config::find_team(config->teams, team);
  if (!t) return std::nullopt;
  for (const auto& d : t->dbs)
    if (d.id == database || (!by_id_only && d.name == database)) return ToolConn{d, t->cwd};
  return std::nullopt;
}

// Whether both lead to the same database (the name is only a label).
bool same_place(const ToolConn& a, const ToolConn& b) {
  const config::DbConn &x = a.conn, &y = b.conn;
  // The project folder counts too, since a relative SQLite path leads elsewhere from another
  // folder. A new setting that decides where a connection leads has to be compared here, or an
  // approval would carry over to the new place.
  return x.kind == y.kind && x.path == y.path && x.host == y.host && x.port == y.port && x.user == y.user &&
         x.database == y.database && x.tls == y.tls && a.folder == b.folder;
}

// Returns copies, so db_tool_list can wait on servers without holding the configuration lock. An
// unknown team gives an empty list, the same as a team without databases.
std::vector<config::DbConn> project_dbs(app::AppState& state, std::string_view team) {
  auto config = facts_of(state).config.lock();
  const config::Team* t = config::find_team(config->teams, team);
  return t ? t->dbs : std::vector<config::DbConn>{};
}

// The compact JSON, its first 30000 characters and "…" when longer.
std::string cut_result(const Json& result) {
  std::string text;
  try {
    // With `replace`, bytes that are not valid UTF-8 become U+FFFD instead of making dump throw.
    text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "";
  }
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "ก" is E0 B8 81, and
    // only E0 counts. The cut therefore never splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Compared before it is raised: the 30001st character finds `chars` at 30000 and the text ends
    // just before it, while a text of exactly 30000 comes back whole. A cut text is no longer
    // complete JSON.
    if (chars++ == tool_result_chars) return text.substr(0, i) + "…";
  }
  return text;
}

}  // namespace

std::string failure_line(std::string_view error) {
  return fmt::format("({} {})\n", tr("เชื่อมต่อไม่ได้:", "could not connect:"), error);
}

// Failures come back as text and not as an error, so one database that cannot be reached does not
// end the list of the others.
std::string SqlEngine::members_guide(app::AppState& state, std::string_view team, const config::DbConn& c,
                                     std::stop_token stop) const {
  auto target = find_db_conn(state, team, c.id);
  if (!target) return failure_line(target.error());
  // `stop` is needed twice: this copy ends the connecting, and the one given to end_on ends the
  // statements that follow.
  auto session = connect(*target, ReadGuard::on, page_time_limit_secs, stop);
  if (!session) return failure_line(session.error());
  session->end_on(std::move(stop));
  auto tables = list_sql_objects(*session);
  if (!tables) return failure_line(tables.error());
  std::string body;
  size_t n = 0;
  for (const Json& table : *tables) {
    // `n` is 0 at the first table and 80 at the 81st, which ends the loop before its columns are
    // read: each table costs a columns lookup of its own.
    if (n++ == 80) break;
    std::string name = table.value("name", "");
    std::vector<std::string> columns;
    // A table whose columns cannot be read is still listed, as "name()". Otherwise a key column
    // carries a star, as in "orders(id* integer, note text)".
    if (auto cols = list_columns(*session, name))
      for (const Json& col : *cols)
        columns.push_back(col.value("name", "") + (col.value("pk", false) ? "*" : "") + " " + col.value("type", ""));
    body += name + "(" + join(columns, ", ") + ")\n";
  }
  return body;
}

Result<std::string> db_tool_check(app::AppState& state, std::string_view team, std::string_view agent,
                                  std::string_view database, std::string_view statement, std::stop_token stop) {
  std::optional<ToolConn> asked = find_tool_conn(state, team, database, false);
  if (!asked)
    return fail(tr("ไม่มีฐานข้อมูลชื่อนี้ ใช้ db_list เพื่อดูรายชื่อ", "No database with that name. Use db_list to see the names."));
  const config::DbConn* conn = &asked->conn;
  if (!opened_to_members(*conn))
    return fail(tr("เจ้าของยังไม่ได้เปิดฐานข้อมูลนี้ให้สมาชิกใช้", "The owner has not opened this database to members."));
  ReadGuard guard = ReadGuard::on;
  if (!reads_only(conn->kind, statement)) {
    // Refused before the approval, so the owner is not asked about a change this connection does
    // not admit.
    if (conn->ai == "read") return fail(tr("ฐานข้อมูลนี้เปิดให้อ่านอย่างเดียว", "This database is open for reading only."));
    Json args = Json::object();
    args["command"] = std::string(statement);
    args["description"] =
        fmt::format("{} {} ({})", tr("แก้ข้อมูลในฐานข้อมูล", "Change data in database"), conn->name, conn->kind);
    runner::ApprovalAnswer answer = runner::ask_approval(state, team, agent, "db:" + conn->name, args, stop);
    if (!answer.allowed)
      return fail(answer.note.empty() ? tr("เจ้าของไม่อนุญาต", "The owner did not allow it") : answer.note);
    // The owner allowed this statement on this database: the connection must still lead there.
    std::optional<ToolConn> now = find_tool_conn(state, team, conn->id, true);
    // An approval is not enough by itself: a connection removed, or switched from "ask" to "read"
    // meanwhile, refuses too. A new name alone does not, as same_place leaves it out.
    if (!now || now->conn.ai != "ask" || !same_place(*now, *asked))
      return fail(tr("การตั้งค่าฐานข้อมูลเปลี่ยนไประหว่างรอเจ้าของ คำสั่งจึงไม่ได้รัน",
                     "The database's settings changed while the owner decided, so the statement was not run."));
    // The only place the guard comes off, reached after the approval and the second lookup. A
    // statement that reads_only took for a read still runs under the guard.
    guard = ReadGuard::off;
  }
  StatementAsk ask;
  ask.text = std::string(statement);
  ask.guard = guard;
  ask.limit_secs = member_time_limit_secs;
  ask.bound = member_bound;
  Json result = TRY(run_statement(state, team, conn->id, ask, stop));
  return cut_result(result);
}

std::string db_tool_list(app::AppState& state, std::string_view team, std::stop_token stop) {
  std::vector<config::DbConn> opened;
  // The loop runs over project_dbs' own copy, so moving entries out of it leaves the configuration
  // as it was.
  for (auto& c : project_dbs(state, team))
    if (opened_to_members(c)) opened.push_back(std::move(c));
  if (opened.empty())
    return tr("เจ้าของยังไม่ได้เปิดฐานข้อมูลให้ทีมใช้ (เปิดได้ที่หน้าข้อมูลของ Molvane)",
              "The owner has not opened any database for the team to use yet (they can do so on the Data page of "
              "Molvane).");
  std::string out;
  for (const auto& c : opened) {
    std::string access = c.ai == "read" ? tr("อ่านอย่างเดียว", "read-only")
                                        : tr("อ่านได้ · คำสั่งที่แก้ข้อมูลต้องรอเจ้าของอนุมัติ",
                                             "readable · statements that change data wait for the owner's approval");
    out += fmt::format("## {} [{}] — {}\n", c.name, c.kind, access);
    // A kind without an engine gets a failure line under its heading, and the loop goes on to the
    // next database.
    if (const Engine* engine = engine_for(c.kind))
      out += engine->members_guide(state, team, c, stop);
    else
      out += failure_line(unsupported_kind(c.kind));
    out += "\n";
  }
  return out;
}

}  // namespace molvane::db
