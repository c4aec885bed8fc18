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

// A monotonic clock, so a change of the system's time neither shortens nor stretches a deadline.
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
  // A view carries its own length, so a NUL may sit in its middle; a client that reads up to the
  // NUL would run just the part before it.
  if (text.find('\0') != std::string_view::npos)
    return fail(tr("คำสั่งมีอักขระ NUL", "The statement holds a NUL character"));
  return ok();
}

// Adds no outer quotes; the caller does. With " as the quote, a"b becomes a""b, which SQL reads as
// one quote inside the name.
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
    // found and db point into the locked configuration, so what is needed is copied into target
    // before this block ends.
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
  // Looked up by the id of the entry found, since conn may have been its name.
  target.password = facts_of(state).secrets.get(target.conn.id);
  return target;
}

// An IPv6 address loses its brackets, [::1] becoming ::1, and an empty host means this machine.
std::string client_host(std::string_view host) {
  if (host.empty()) return "127.0.0.1";
  if (host.front() == '[' && host.size() >= 2) return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

std::string err_text(std::string_view text) {
  // The wrapper takes 13 characters in front and 2 behind, so the check for 15 keeps the two ends
  // from overlapping: MySqlError { x } gives x.
  if (text.size() >= 15 && starts_with(text, "MySqlError { ") && ends_with(text, " }"))
    return std::string(text.substr(13, text.size() - 15));
  return std::string(text);
}

namespace {

std::string url_encoded(std::string_view text, const char* digits) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // These characters stand for themselves in a URL; the rest become a percent sign and two hex
    // digits, @ giving %40.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string without_password(std::string text, const std::optional<std::string>& password) {
  if (!password || password->empty()) return text;
  // The longer forms first: the password may be part of its own encoding.
  std::vector<std::string> forms = {url_encoded(*password, "0123456789ABCDEF"),
                                    url_encoded(*password, "0123456789abcdef"), one_line(*password), *password};
  // With the password a%, the encoded form a%25 has to go before a% itself, or a%25 would turn
  // into ***25.
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& form : forms)
    if (!form.empty()) text = replace_all(std::move(text), form, "***");
  return text;
}

// ---- sessions -----------------------------------------------------------------------------------

SqlSession::SqlSession(SqlSession&& other) noexcept { *this = std::move(other); }

// Ends this session's own connection, then takes over the other's. The raw mysql and pg handles
// are swapped for null in the source, or both destructors would close the same connection. The
// stop callback moves as a pointer and stays registered, so the breaker it runs must not rely on
// the address of the old session.
SqlSession& SqlSession::operator=(SqlSession&& other) noexcept {
  if (this != &other) {
    close();
    engine = other.engine;
    read_only = other.read_only;
    sqlite = std::move(other.sqlite);
    mysql = std::exchange(other.mysql, nullptr);
    pg = std::exchange(other.pg, nullptr);
    stopper = std::move(other.stopper);
    password = std::move(other.password);
    on_stop_ = std::move(other.on_stop_);
  }
  return *this;
}

SqlSession::~SqlSession() { close(); }

// Ties a stop request to the engine's breaker. If the stop was already requested, the breaker runs
// right here, while the callback is being constructed.
void SqlSession::end_on(std::stop_token stop) {
  if (!engine) return;
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(stop), engine->breaker(*this));
}

// The callback goes first, so that no breaker runs while the engine takes the connection apart.
// engine stays set, so the destructor calls the engine's close again after an explicit close, and
// each engine has to bear that.
void SqlSession::close() {
  on_stop_.reset();  // waits for a stop that is being run on another thread
  if (engine) engine->close(*this);
}

Result<SqlSession> sql_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                               const std::string& folder, ReadGuard guard, uint64_t limit_secs, std::stop_token stop) {
  const Engine* engine = engine_for(conn.kind);
  if (!engine) return fail(unsupported_kind(conn.kind));
  return engine->connect(DbTarget{conn, password, folder}, guard, limit_secs, std::move(stop));
}

// ---- running ------------------------------------------------------------------------------------

Result<QueryRows> run_sql(SqlSession& session, std::string_view text) {
  return run_sql_rows(session, text, page_bound);
}

Result<QueryRows> run_sql_rows(SqlSession& session, std::string_view text, const AnswerBound& bound) {
  if (!session.engine) return fail(std::string("no session"));
  return masked(session, session.engine->run(session, text, bound));
}

// ---- keeping rows -------------------------------------------------------------------------------

namespace {

// Per cell, what its place in the answer costs beyond its bytes.
constexpr size_t cell_overhead = 4;

// The longest start of `bytes` within `limit` that ends on a character's boundary.
std::string_view utf8_start(std::string_view bytes, size_t limit) {
  if (bytes.size() <= limit) return bytes;
  // Steps back while the byte just past the cut continues a character. With a limit of 2 over aé,
  // byte 2 is the second half of é, so the cut moves to 1 and keeps a.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  return bytes.substr(0, end);
}

}  // namespace

// Has to come before the cells of each row; false tells the runner to stop. truncated means the
// row limit was reached, cut the byte limit. sqlite_run asks with a further row at hand, so an
// answer that exactly fits the row limit is not marked.
bool RowKeeper::take_row() {
  if (out_.rows.size() >= bound_.rows) {
    out_.truncated = true;
    return false;
  }
  if (used_ >= bound_.answer_bytes) {
    out_.cut = true;
    return false;
  }
  row_ = Json::array();
  return true;
}

void RowKeeper::text(std::string_view bytes) {
  size_t left = bytes_left() > cell_overhead ? bytes_left() - cell_overhead : 0;
  // With 104 bytes left and a larger cell bound, the limit is 100: a text of 500 bytes keeps at
  // most its first 100, followed by its full size.
  size_t limit = std::min(bound_.cell_bytes, left);
  if (bytes.size() <= limit) {
    used_ += bytes.size() + cell_overhead;
    row_.push_back(to_valid_utf8(bytes));
    return;
  }
  // Past what is left of the answer: the answer says it was cut, not only this cell.
  if (limit < bound_.cell_bytes) out_.cut = true;
  // The unfinished row is not yet in rows, so the two sizes are this cell's zero-based row and
  // column.
  out_.cut_cells.emplace_back(out_.rows.size(), row_.size());
  std::string cell =
      to_valid_utf8(utf8_start(bytes, limit)) + fmt::format("… ({} {})", bytes.size(), tr("ไบต์", "bytes"));
  used_ += cell.size() + cell_overhead;
  row_.push_back(std::move(cell));
}

void RowKeeper::value(Json cell) {
  used_ += (cell.is_string() ? cell.get_ref<const std::string&>().size() : 8) + cell_overhead;
  row_.push_back(std::move(cell));
}

// Leaves row_ null, so the next cell needs a take_row before it.
void RowKeeper::end_row() { out_.rows.push_back(std::exchange(row_, Json())); }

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

Result<QueryRows> run_typed_sql(SqlSession& session, std::string_view prepared, const AnswerBound& bound) {
  if (!session.engine) return fail(std::string("no session"));
  return masked(session, session.engine->run_typed(session, prepared, bound));
}

Json list_to_json(const QueryRows& rows) {
  Json out = Json::object();
  out["columns"] = rows.columns;
  out["rows"] = rows.rows;
  // null tells a statement that reported no count from one that changed 0 rows.
  out["affected"] = rows.affected ? Json(*rows.affected) : Json(nullptr);
  out["truncated"] = rows.truncated;
  // Unlike truncated, this key is left out when false, so a reader has to take its absence as
  // false.
  if (rows.cut) out["cut"] = true;
  return out;
}

}  // namespace molvane::db
