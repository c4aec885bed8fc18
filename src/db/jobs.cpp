// Running one typed statement, the registry that lets the page stop it, the connection test and the
// object list (each through the connection's engine), and the threads the jobs run on.
#include <fmt/format.h>

#include "app/facts.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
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

// The statement as typed, blanks off both ends and every ";" off its end.
std::string prepared_statement(std::string_view text) {
  std::string s = trim_unicode(text);
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// The engine's own stop, on a thread of the area so that its network waits never hold up the end of
// the connection (inline when the system gives no thread).
void send_engine_stop(app::AppState& state, std::shared_ptr<const RunStop> stopper) {
  if (!stopper) return;
  auto work = [stopper](std::stop_token) { stopper->stop(); };
  if (!state_of(state).jobs.start(work)) work({});
}

}  // namespace

std::optional<uint64_t> register_run(app::AppState& state, const std::string& run) {
  State& db = state_of(state);
  MutexLock g(db.runs_mutex);
  auto [it, fresh] = db.runs.try_emplace(run);
  if (!fresh) return std::nullopt;
  it->second.generation = ++db.next_generation;
  return it->second.generation;
}

void forget_run(app::AppState& state, const std::string& run, uint64_t generation) {
  State& db = state_of(state);
  std::stop_source ended;
  {
    MutexLock g(db.runs_mutex);
    auto it = db.runs.find(run);
    if (it == db.runs.end() || it->second.generation != generation) return;
    ended = it->second.ended;
    db.runs.erase(it);
  }
  ended.request_stop();
}

RunScope::RunScope(app::AppState& state, const std::optional<std::string>& run, std::stop_token job)
    : state_(state), run_(run) {
  on_job_.emplace(std::move(job), Forward{source_});
  if (!run_) return;
  std::optional<uint64_t> generation = register_run(state_, *run_);
  if (!generation) {
    refused_ = true;
    run_.reset();  // the entry there is the other run's
    return;
  }
  generation_ = *generation;
  std::stop_token end;
  {
    State& db = state_of(state_);
    MutexLock g(db.runs_mutex);
    end = db.runs.at(*run_).end.get_token();
  }
  on_end_.emplace(std::move(end), Forward{source_});
}

RunScope::~RunScope() {
  on_end_.reset();
  on_job_.reset();
  if (run_) forget_run(state_, *run_, generation_);
}

Result<void> RunScope::admitted() const {
  if (refused_)
    return fail(tr("ยังมีคำสั่งที่ใช้รหัสรันนี้ทำงานอยู่ ใช้รหัสใหม่", "A run with this id is still running: use a new id"));
  return ok();
}

bool RunScope::attach(std::shared_ptr<const RunStop> stopper) {
  if (!run_) return true;
  State& db = state_of(state_);
  MutexLock g(db.runs_mutex);
  auto it = db.runs.find(*run_);
  // A newer run has taken the id meanwhile: that entry is left alone.
  if (it == db.runs.end() || it->second.generation != generation_) return true;
  if (it->second.stopped) return false;
  it->second.handle = std::move(stopper);
  return true;
}

bool RunScope::stopped() const {
  if (!run_) return false;
  State& db = state_of(state_);
  MutexLock g(db.runs_mutex);
  auto it = db.runs.find(*run_);
  return it != db.runs.end() && it->second.generation == generation_ && it->second.stopped;
}

bool stop_statement(app::AppState& state, const std::string& run) {
  State& db = state_of(state);
  std::shared_ptr<const RunStop> stopper;
  std::stop_source end;
  std::stop_token ended;
  {
    MutexLock g(db.runs_mutex);
    auto it = db.runs.find(run);
    if (it == db.runs.end()) return false;
    it->second.stopped = true;
    stopper = it->second.handle;
    end = it->second.end;
    ended = it->second.ended.get_token();
  }
  // Outside the registry's lock. A cancel or a KILL may end the statement alone and leave the
  // session clean; a frozen server never acts on it, so after the grace the connection is ended
  // from here and the run's reading thread comes back.
  Clock& clock = *facts_of(state).clock;
  int64_t started = clock.monotonic_ms();
  if (stopper) {
    send_engine_stop(state, stopper);
    if (!clock.wait_ms(stop_grace_ms, ended)) return true;
  }
  end.request_stop();
  int64_t left = std::max<int64_t>(0, stop_limit_ms - (clock.monotonic_ms() - started));
  return ended.stop_requested() || !clock.wait_ms(left, ended);
}

bool db_stop_job(app::AppState& state, const std::string& run) { return stop_statement(state, run); }

void stop_all_statements(app::AppState& state) {
  std::vector<std::shared_ptr<const RunStop>> stoppers;
  std::vector<std::stop_source> ends;
  {
    State& db = state_of(state);
    MutexLock g(db.runs_mutex);
    for (auto& [run, entry] : db.runs) {
      entry.stopped = true;
      if (entry.handle) stoppers.push_back(entry.handle);
      ends.push_back(entry.end);
    }
  }
  // Every connection first, so that no run holds the exit; the engines' stops still reach the
  // servers (a cancel goes by the backend's key, not the connection), on threads the exit joins.
  for (auto& end : ends) end.request_stop();
  for (auto& stopper : stoppers) send_engine_stop(state, stopper);
}

// ---- the page's jobs ----------------------------------------------------------------------------

Result<Json> sql_statement(app::AppState& state, const SqlEngine& engine, const DbTarget& target,
                           const StatementAsk& ask, std::stop_token stop) {
  RunScope scope(state, ask.run, std::move(stop));
  TRY(scope.admitted());
  Result<QueryRows> result = [&]() -> Result<QueryRows> {
    // A stop while it connects ends the connecting; one asked meanwhile ends the session at once.
    auto session = engine.connect(target, ask.guard, ask.limit_secs, scope.token());
    if (!session) return fail(session.error());
    session->end_on(scope.token());
    if (!scope.attach(session->stopper)) return fail(stopped_text());
    return run_typed_sql(*session, prepared_statement(ask.text), ask.bound);
    // The session closes here, before the run leaves the registry.
  }();
  if (!result && scope.stopped()) return fail(stopped_text());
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
  Result<Json> answer = engine->statement(state, target, ask, std::move(stop));
  // Whatever may have written (even a failed or stopped statement) changes what a page counts.
  if (!engine->reads_only(ask.text)) forget_counts(state, target);
  return answer;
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
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs, stop));
  session.end_on(std::move(stop));
  Json objects = TRY(list_sql_objects(session));
  std::string noun = objects.size() == 1 ? tr("ตาราง", "table") : tr("ตาราง", "tables");
  return fmt::format("{} · {} {}", tr("เชื่อมต่อแล้ว", "Connected"), objects.size(), noun);
}

Result<Json> SqlEngine::objects(const DbTarget& target, std::stop_token stop) const {
  SqlSession session = TRY(connect(target, ReadGuard::on, page_time_limit_secs, stop));
  session.end_on(std::move(stop));
  return list_sql_objects(session);
}

Result<Json> SqlEngine::statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                                  std::stop_token stop) const {
  return sql_statement(state, *this, target, ask, std::move(stop));
}

}  // namespace molvane::db
