// The SQL session every SQL engine opens, the statement runners over it and the helpers the
// engines share.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/facts.hpp"
#include "core/text.hpp"
#include "db/db.hpp"
#include "db/engine.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string unsupported_kind(std::string_view kind) {
  return not_thai() ? fmt::format("Database type {} is not supported in the table view", kind)
                    : fmt::format("ตารางยังไม่รองรับฐานข้อมูลชนิด {}", kind);
}

// A client's message as one line: line ends become spaces, blanks at both ends go.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (out.find("  ") != std::string::npos) out = replace_all(out, "  ", " ");
  return std::string(trim(out));
}

Result<void> no_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(tr("คำสั่งมีอักขระ NUL", "The statement holds a NUL character"));
  return ok();
}

std::string doubled(std::string_view name, char quote) {
  std::string out;
  for (char c : name) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

std::string sql_literal(std::string_view text) { return "'" + doubled(text, '\'') + "'"; }

// ---- finding ------------------------------------------------------------------------------------

Result<DbTarget> find_db_conn(app::AppState& state, std::string_view team, std::string_view conn) {
  DbTarget target;
  {
    auto config = facts_of(state).config.lock();
    const config::Team* found = nullptr;
    for (const auto& t : config->teams)
      if (t.id == team) {
        found = &t;
        break;
      }
    if (!found) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    const config::DbConn* db = nullptr;
    for (const auto& d : found->dbs)
      if (d.id == conn || d.name == conn) {
        db = &d;
        break;
      }
    if (!db) return fail(tr("ไม่พบการเชื่อมต่อฐานข้อมูล", "Database connection not found"));
    target.conn = *db;
    target.folder = found->cwd;
  }
  target.password = facts_of(state).secrets.get(target.conn.id);
  return target;
}

std::string client_host(std::string_view host) {
  if (host.empty()) return "127.0.0.1";
  if (host.front() == '[' && host.size() >= 2) return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string err_text(std::string_view text) {
  if (text.size() >= 15 && starts_with(text, "MySqlError { ") && ends_with(text, " }"))
    return std::string(text.substr(13, text.size() - 15));
  return std::string(text);
}

std::string without_password(std::string text, const std::optional<std::string>& password) {
  if (password && !password->empty()) text = replace_all(std::move(text), *password, "***");
  return text;
}

// ---- sessions -----------------------------------------------------------------------------------

SqlSession::SqlSession(SqlSession&& other) noexcept { *this = std::move(other); }

SqlSession& SqlSession::operator=(SqlSession&& other) noexcept {
  if (this != &other) {
    close();
    engine = other.engine;
    read_only = other.read_only;
    sqlite = std::move(other.sqlite);
    mysql = std::exchange(other.mysql, nullptr);
    pg = std::exchange(other.pg, nullptr);
    stopper = std::move(other.stopper);
    on_stop_ = std::move(other.on_stop_);
  }
  return *this;
}

SqlSession::~SqlSession() { close(); }

void SqlSession::end_on(std::stop_token stop) {
  if (!engine) return;
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(stop), engine->breaker(*this));
}

void SqlSession::close() {
  on_stop_.reset();  // waits for a stop that is being run on another thread
  if (engine) engine->close(*this);
}

Result<SqlSession> sql_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                               const std::string& folder, ReadGuard guard, uint64_t limit_secs) {
  const Engine* engine = engine_for(conn.kind);
  if (!engine) return fail(unsupported_kind(conn.kind));
  return engine->connect(DbTarget{conn, password, folder}, guard, limit_secs);
}

// ---- running ------------------------------------------------------------------------------------

Result<QueryRows> run_sql(SqlSession& session, std::string_view text) { return run_sql_rows(session, text, max_rows); }

Result<QueryRows> run_sql_rows(SqlSession& session, std::string_view text, size_t cap) {
  if (!session.engine) return fail(std::string("no session"));
  return session.engine->run(session, text, cap);
}

std::string timeout_text(std::string_view error) {
  std::string lower = ascii_lower(error);
  for (std::string_view phrase :
       {"interrupted", "statement timeout", "max_statement_time", "maximum statement execution time"})
    if (lower.find(phrase) != std::string::npos)
      return fmt::format("{} ({})",
                         tr("หยุดแล้ว: คำสั่งทำงานนานเกินกำหนด (5 นาทีสำหรับของคุณ, 1 นาทีสำหรับของสมาชิกทีม)",
                            "Stopped: the statement ran longer than allowed (5 minutes for yours, 1 minute for a "
                            "team member's)"),
                         error);
  return std::string(error);
}

Result<QueryRows> run_typed_sql(SqlSession& session, std::string_view prepared) {
  if (!session.engine) return fail(std::string("no session"));
  return session.engine->run_typed(session, prepared);
}

Json list_to_json(const QueryRows& rows) {
  Json out = Json::object();
  out["columns"] = rows.columns;
  out["rows"] = rows.rows;
  out["affected"] = rows.affected ? Json(*rows.affected) : Json(nullptr);
  out["truncated"] = rows.truncated;
  return out;
}

}  // namespace molvane::db
