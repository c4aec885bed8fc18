// Running one typed statement, the registry that lets the page stop it, the connection test and the
// object list (each through the connection's engine), and the threads the jobs run on.
#include <fmt/format.h>

#include "app/state.hpp"
#include "core/text.hpp"
#include "db/engine.hpp"
#include "db/state.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

State& state_of(app::AppState& state) { return state.db_area.get(); }

// ---- job threads --------------------------------------------------------------------------------

bool JobThreads::start(std::function<void(std::stop_token)> work) {
  std::list<Job> finished;
  MutexLock g(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), jobs_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    jobs_.push_back({done, std::jthread([done, work = std::move(work)](std::stop_token stop) {
                       work(stop);
                       done->store(true);
                     })});
  } catch (const std::system_error&) {
    return false;
  }
  g.unlock();
  finished.clear();  // joins threads that have already ended
  return true;
}

void JobThreads::stop_and_join() {
  std::list<Job> all;
  {
    MutexLock g(mutex_);
    all.swap(jobs_);
  }
  for (auto& job : all) job.thread.request_stop();
  all.clear();
}

size_t JobThreads::running() {
  MutexLock g(mutex_);
  size_t n = 0;
  for (const auto& job : jobs_) n += job.done->load() ? 0 : 1;
  return n;
}

// ---- the registry -------------------------------------------------------------------------------

namespace {

std::string stopped_text() { return tr("หยุดแล้วตามที่คุณสั่ง", "Stopped, as you asked"); }

// After connecting: false when the owner already asked to stop. Otherwise the handle is stored,
// unless a newer run has taken the id meanwhile (that entry is left alone).
bool attach_handle(State& db, const std::string& run, uint64_t generation, const SqlSession& session) {
  MutexLock g(db.runs_mutex);
  auto it = db.runs.find(run);
  if (it == db.runs.end()) {
    it = db.runs.emplace(run, RunEntry{}).first;
    it->second.generation = generation;
  }
  if (it->second.generation != generation) return true;
  if (it->second.stopped) return false;
  it->second.handle = session.stopper;
  return true;
}

bool was_stopped(State& db, const std::string& run, uint64_t generation) {
  MutexLock g(db.runs_mutex);
  auto it = db.runs.find(run);
  return it != db.runs.end() && it->second.generation == generation && it->second.stopped;
}

// The statement as typed, blanks off both ends and every ";" off its end.
std::string prepared_statement(std::string_view text) {
  std::string s = trim_unicode(text);
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

}  // namespace

uint64_t register_run(app::AppState& state, const std::string& run) {
  State& db = state_of(state);
  MutexLock g(db.runs_mutex);
  uint64_t generation = ++db.next_generation;
  RunEntry& entry = db.runs[run] = RunEntry{};
  entry.generation = generation;
  return generation;
}

void forget_run(app::AppState& state, const std::string& run, uint64_t generation) {
  State& db = state_of(state);
  MutexLock g(db.runs_mutex);
  if (auto it = db.runs.find(run); it != db.runs.end() && it->second.generation == generation) db.runs.erase(it);
}

bool stop_statement(app::AppState& state, const std::string& run) {
  State& db = state_of(state);
  std::shared_ptr<const RunStop> stopper;
  {
    MutexLock g(db.runs_mutex);
    auto it = db.runs.find(run);
    if (it == db.runs.end()) return false;
    it->second.stopped = true;
    stopper = it->second.handle;
  }
  // Outside the registry's lock: a cancel request or a KILL goes over the network.
  if (stopper) stopper->stop();
  return true;
}

bool db_stop_job(app::AppState& state, const std::string& run) { return stop_statement(state, run); }

void stop_all_statements(app::AppState& state) {
  std::vector<std::string> runs;
  {
    State& db = state_of(state);
    MutexLock g(db.runs_mutex);
    for (const auto& [run, entry] : db.runs) runs.push_back(run);
  }
  // A run that ended meanwhile is simply no longer there.
  for (const auto& run : runs) (void)stop_statement(state, run);
}

// ---- the page's jobs ----------------------------------------------------------------------------

Result<Json> sql_statement(app::AppState& state, const SqlEngine& engine, const DbTarget& target,
                           const StatementAsk& ask, std::stop_token stop) {
  State& db = state_of(state);
  std::optional<uint64_t> generation;
  if (ask.run) generation = register_run(state, *ask.run);
  auto forget = [&] {
    if (ask.run) forget_run(state, *ask.run, *generation);
  };
  auto session = engine.connect(target, ask.guard, ask.limit_secs);
  if (!session) {
    forget();
    if (ask.run && was_stopped(db, *ask.run, *generation)) return fail(stopped_text());
    return fail(session.error());
  }
  session->end_on(std::move(stop));
  if (ask.run && !attach_handle(db, *ask.run, *generation, *session)) {
    *session = SqlSession();
    forget();
    return fail(stopped_text());
  }
  std::string prepared = prepared_statement(ask.text);
  Result<QueryRows> result = run_typed_sql(*session, prepared, ask.bound);
  if (!result && ask.run && was_stopped(db, *ask.run, *generation)) result = fail(stopped_text());
  *session = SqlSession();
  forget();
  if (!result) return fail(result.error());
  return list_to_json(*result);
}

namespace {

// The target's engine, or the text that says its kind is not known.
Result<const Engine*> engine_of(const DbTarget& target) {
  if (const Engine* engine = engine_for(target.conn.kind)) return engine;
  return fail(unsupported_kind(target.conn.kind));
}

}  // namespace

Result<Json> run_statement(app::AppState& state, std::string_view team, std::string_view conn, const StatementAsk& ask,
                           std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = TRY(engine_of(target));
  return engine->statement(state, target, ask, std::move(stop));
}

Result<std::string> test_connection(app::AppState& state, std::string_view team, std::string_view conn,
                                    std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = TRY(engine_of(target));
  return engine->test(target, std::move(stop));
}

Result<Json> list_objects(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  const Engine* engine = TRY(engine_of(target));
  return engine->objects(target, std::move(stop));
}

Result<std::string> SqlEngine::test(const DbTarget& target, std::stop_token stop) const {
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs));
  session.end_on(std::move(stop));
  Json objects = TRY(list_sql_objects(session));
  return fmt::format("{} · {} {}", tr("เชื่อมต่อแล้ว", "Connected"), objects.size(), tr("ตาราง", "tables"));
}

Result<Json> SqlEngine::objects(const DbTarget& target, std::stop_token stop) const {
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs));
  session.end_on(std::move(stop));
  return list_sql_objects(session);
}

Result<Json> SqlEngine::statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                                  std::stop_token stop) const {
  return sql_statement(state, *this, target, ask, std::move(stop));
}

}  // namespace molvane::db
