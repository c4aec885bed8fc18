// Each database command reads its arguments at once, then runs its job on a thread of the area's
// own (drivers block), never on the task pool, and answers from there.
#include "db/commands.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "db/db.hpp"
#include "db/edits.hpp"
#include "db/mongo/docs.hpp"
#include "db/redis/keys.hpp"
#include "db/schema.hpp"
#include "db/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

using Job = DbJob;

// Stands for three cases: a job that gave no result, one that threw and one whose thread could not
// be started. The page cannot tell them apart by the text.
std::string failed_partway() { return tr("คำสั่งฐานข้อมูลล้มเหลวกลางทาง", "The database command failed partway through"); }

// The desk's own secrets, which the page must neither overwrite nor probe through these commands.
constexpr std::array<std::string_view, 6> desk_secrets = {"member-token",   "notify-out", "notify-line-secret",
                                                          "openrouter-key", "remote-key", "space-key"};

// A connection's password lives under its id: [A-Za-z0-9_-], never one of the desk's names.
Result<std::string> connection_id(const app::Args& a) {
  std::string conn = TRY(a.text("conn"));
  // The empty test comes first because all_of is true for an empty range. "db_1-a" passes; "a.b"
  // fails at the dot.
  bool id_form = !conn.empty() && std::all_of(conn.begin(), conn.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  // The name list needs its own check, since a name such as "space-key" has the form of an id.
  // Both refusals give the same answer.
  if (!id_form || std::find(desk_secrets.begin(), desk_secrets.end(), conn) != desk_secrets.end())
    return fail(a.wrong_kind("conn", "expected the id of a database connection"));
  return conn;
}

// The id is checked for its form and against the reserved names, but not looked up among the
// configured connections. A failed write to the secrets is answered as the error; success answers
// null.
Result<Json> set_password(app::AppState& state, const app::Args& a) {
  std::string conn = TRY(connection_id(a));
  std::string password = TRY(a.text("password"));
  TRY(facts_of(state).secrets.set(conn, password));
  return Json(nullptr);
}

// Answers only true or false; the password itself is not sent back.
Result<Json> has_password(app::AppState& state, const app::Args& a) {
  std::string conn = TRY(connection_id(a));
  return Json(facts_of(state).secrets.get(conn).has_value());
}

// Reads the arguments, then hands the job its copies; a bad argument answers before any thread.
template <typename Read>
app::LaterHandler later(Read read) {
  // `read` is captured by value because the handler outlives this call. A failed read replies and
  // returns, so the command is answered once.
  return [read](app::AppState& state, const app::Args& a, app::Reply reply) {
    Result<Job> job = read(state, a);
    if (!job) {
      reply(fail(job.error()));
      return;
    }
    // From here the duty to reply passes to run_db_job.
    run_db_job(state, reply, std::move(*job));
  };
}

// The pattern for the job makers below: arguments are copied into the closure, because `a` is only
// borrowed for the call and the job runs later on another thread. `state` is held by reference, so
// it must outlive the job; stop_db_at_exit joins the threads for that.
Result<Job> test_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  // The return type is spelled out because the body returns both an error (through TRY) and a
  // Json, which must meet in one Result<Json>.
  return Job([&state, team, conn](std::stop_token stop) -> Result<Json> {
    return Json(TRY(test_connection(state, team, conn, stop)));
  });
}

Result<Job> objects_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  return Job([&state, team, conn](std::stop_token stop) { return list_objects(state, team, conn, stop); });
}

Result<Job> schema_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  return Job([&state, team, conn](std::stop_token stop) { return read_schema(state, team, conn, std::move(stop)); });
}

// The whole ask is filled before the thread starts, so the job shares nothing with the caller but
// `state`. The row count is a separate command, count_job, and a slow count does not hold up the
// page.
Result<Job> table_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  PageAsk ask;
  ask.table = TRY(a.text("table"));
  ask.offset = TRY(a.integer<uint64_t>("offset"));
  ask.limit = TRY(a.integer<uint64_t>("limit"));
  ask.order = TRY(a.text("order"));
  ask.desc = TRY(a.boolean("desc"));
  ask.filter = TRY(a.text("filter"));
  return Job(
      [&state, team, conn, ask](std::stop_token stop) { return table_page(state, team, conn, ask, std::move(stop)); });
}

Result<Job> count_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  std::string table = TRY(a.text("table")), filter = TRY(a.text("filter"));
  // Stoppable by its run id, as a statement is: a count of a huge table may take long.
  std::optional<std::string> run = TRY(a.opt_text("run"));
  return Job([&state, team, conn, table, filter, run](std::stop_token stop) -> Result<Json> {
    // count_rows gives a number, not JSON: TRY passes its error on and the number is wrapped.
    return Json(TRY(count_rows(state, team, conn, table, filter, run, std::move(stop))));
  });
}

Result<Job> exec_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn"));
  // The owner's own statement: no read-only guard, five minutes, stoppable by its run id.
  StatementAsk ask;
  ask.text = TRY(a.text("text"));
  // Off is also the default of StatementAsk, as page_bound is for the bound left unset here: 2000
  // rows, 1 MiB a cell, 32 MiB in all.
  ask.guard = ReadGuard::off;
  ask.limit_secs = page_time_limit_secs;
  // Without a run id the statement still runs, but db_stop has no name to reach it by.
  ask.run = TRY(a.opt_text("run"));
  return Job([&state, team, conn, ask](std::stop_token stop) { return run_statement(state, team, conn, ask, stop); });
}

Result<Job> stop_job(app::AppState& state, const app::Args& a) {
  // The run id alone names the statement, without team or connection, so ids must differ across
  // all connections.
  std::string run = TRY(a.text("run"));
  // Runs as a job of its own because a stop may wait for the statement to end. The job's own stop
  // token is left unused.
  return Job([&state, run](std::stop_token) -> Result<Json> { return Json(db_stop_job(state, run)); });
}

Result<Job> update_cell_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), table = TRY(a.text("table"));
  // Key and value stay JSON, so the number 5, the text "5" and null remain distinct on their way
  // to update_cell.
  Json key = TRY(a.json("key"));
  std::string column = TRY(a.text("column"));
  Json value = TRY(a.json("value"));
  return Job([&state, team, conn, table, key, column, value](std::stop_token stop) -> Result<Json> {
    return Json(TRY(update_cell(state, team, conn, table, key, column, value, std::move(stop))));
  });
}

Result<Job> delete_row_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), table = TRY(a.text("table"));
  Json key = TRY(a.json("key"));
  return Job([&state, team, conn, table, key](std::stop_token stop) -> Result<Json> {
    return Json(TRY(delete_row(state, team, conn, table, key, std::move(stop))));
  });
}

Result<Job> redis_keys_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), pattern = TRY(a.text("pattern"));
  // No place in the listing is kept here between calls; the cursor comes in with each request.
  uint64_t cursor = TRY(a.integer<uint64_t>("cursor"));
  return Job([&state, team, conn, pattern, cursor](std::stop_token stop) -> Result<Json> {
    // The Redis and MongoDB calls take an opened-up target rather than team and name, so the
    // lookup is done here, on the job's thread. It sees the configuration as it is when the job
    // runs, and an unknown connection ends the job before any client call. Here `conn` may be an
    // id or a name, unlike in the password commands.
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return redis_list_keys(t.conn, t.password, pattern, cursor, std::move(stop));
  });
}

Result<Job> redis_get_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), key = TRY(a.text("key"));
  return Job([&state, team, conn, key](std::stop_token stop) -> Result<Json> {
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return redis_read_key(t.conn, t.password, key, std::move(stop));
  });
}

Result<Job> redis_edit_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), action = TRY(a.text("action"));
  // Field and value are read as required texts whatever the action is; the action itself is not
  // checked here but in the job.
  std::string key = TRY(a.text("key")), field = TRY(a.text("field")), value = TRY(a.text("value"));
  return Job([&state, team, conn, action, key, field, value](std::stop_token stop) -> Result<Json> {
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return redis_edit(t.conn, t.password, action, key, field, value, std::move(stop));
  });
}

Result<Job> mongo_find_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), collection = TRY(a.text("collection"));
  // The filter travels as plain text, so a malformed one is not answered at once as a bad argument
  // would be.
  std::string filter = TRY(a.text("filter"));
  uint64_t skip = TRY(a.integer<uint64_t>("skip"));
  int64_t limit = TRY(a.integer<int64_t>("limit"));
  return Job([&state, team, conn, collection, filter, skip, limit](std::stop_token stop) -> Result<Json> {
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return mongo_find_docs(t.conn, t.password, collection, filter, skip, limit, std::move(stop));
  });
}

Result<Job> mongo_save_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), collection = TRY(a.text("collection"));
  std::string doc = TRY(a.text("doc"));
  return Job([&state, team, conn, collection, doc](std::stop_token stop) -> Result<Json> {
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return Json(TRY(mongo_save_doc(t.conn, t.password, collection, doc, std::move(stop))));
  });
}

Result<Job> mongo_delete_job(app::AppState& state, const app::Args& a) {
  std::string team = TRY(a.text("team")), conn = TRY(a.text("conn")), collection = TRY(a.text("collection"));
  // Kept as JSON because a MongoDB _id may be a string, a number or an object, and its type is
  // part of its identity.
  Json id = TRY(a.json("id"));
  return Job([&state, team, conn, collection, id](std::stop_token stop) -> Result<Json> {
    DbTarget t = TRY(find_db_conn(state, team, conn));
    return Json(TRY(mongo_delete(t.conn, t.password, collection, id, std::move(stop))));
  });
}

}  // namespace

// `job` is moved into the closure but `reply` is copied: the caller's reference may be gone when
// the thread answers, and the original is still needed below if the thread does not start.
void run_db_job(app::AppState& state, const app::Reply& reply, Job job) {
  auto work = [job = std::move(job), reply](std::stop_token stop) {
    Result<Json> result = fail(failed_partway());
    try {
      // An error the job returns goes to the page unchanged. Only an exception is replaced by the
      // general text, and it must not leave the thread's function, which would end the program.
      result = job(stop);
    } catch (...) {
      result = fail(failed_partway());
    }
    // Outside the try on purpose: were it inside, a reply that threw would be caught and followed
    // by a second one.
    reply(std::move(result));
  };
  // When no thread starts, the closure never runs, so the answer has to come from here.
  if (!state_of(state).jobs.start(std::move(work))) reply(fail(failed_partway()));
}

std::vector<app::CommandRow> command_rows() {
  using app::Mode;
  // Immediate rows give a handler that returns its result; outside rows put nullptr there and a
  // later handler after it. The names in braces are the arguments that the matching reader asks
  // for, so change both together; "run" is listed though it may be absent.
  return {
      {"db_set_password", Mode::immediate, {"conn", "password"}, set_password},
      {"db_has_password", Mode::immediate, {"conn"}, has_password},
      {"db_test", Mode::outside, {"team", "conn"}, nullptr, later(test_job)},
      {"db_objects", Mode::outside, {"team", "conn"}, nullptr, later(objects_job)},
      {"db_schema", Mode::outside, {"team", "conn"}, nullptr, later(schema_job)},
      {"db_table",
       Mode::outside,
       {"team", "conn", "table", "offset", "limit", "order", "desc", "filter"},
       nullptr,
       later(table_job)},
      {"db_count", Mode::outside, {"team", "conn", "table", "filter", "run"}, nullptr, later(count_job)},
      {"db_exec", Mode::outside, {"team", "conn", "text", "run"}, nullptr, later(exec_job)},
      {"db_stop", Mode::outside, {"run"}, nullptr, later(stop_job)},
      {"db_update_cell",
       Mode::outside,
       {"team", "conn", "table", "key", "column", "value"},
       nullptr,
       later(update_cell_job)},
      {"db_delete_row", Mode::outside, {"team", "conn", "table", "key"}, nullptr, later(delete_row_job)},
      {"db_redis_keys", Mode::outside, {"team", "conn", "pattern", "cursor"}, nullptr, later(redis_keys_job)},
      {"db_redis_get", Mode::outside, {"team", "conn", "key"}, nullptr, later(redis_get_job)},
      {"db_redis_edit",
       Mode::outside,
       {"team", "conn", "action", "key", "field", "value"},
       nullptr,
       later(redis_edit_job)},
      {"db_mongo_find",
       Mode::outside,
       {"team", "conn", "collection", "filter", "skip", "limit"},
       nullptr,
       later(mongo_find_job)},
      {"db_mongo_save", Mode::outside, {"team", "conn", "collection", "doc"}, nullptr, later(mongo_save_job)},
      {"db_mongo_delete", Mode::outside, {"team", "conn", "collection", "id"}, nullptr, later(mongo_delete_job)},
  };
}

void stop_db_at_exit(app::AppState& state) {
  // Must come before the join: this ends the connections without waiting, while the join waits for
  // each job. In the other order a job held up by a silent server could hold up the closing.
  stop_all_statements(state);
  state_of(state).jobs.stop_and_join();
}

}  // namespace molvane::db
