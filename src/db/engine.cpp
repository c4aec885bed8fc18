/*
 * Picks an engine by its kind from one fixed list and supplies the behaviour engines inherit.
 * Connecting runs the engine's own open, then stores the password in the session for masking later
 * errors. The other defaults, open among them, refuse with unsupported_kind until an engine
 * overrides them.
 */
#include "db/engine.hpp"

#include "db/mongo/mongo.hpp"
#include "db/mysql/mysql.hpp"
#include "db/postgres/postgres.hpp"
#include "db/redis/redis.hpp"
#include "db/sqlite/sqlite.hpp"

namespace molvane::db {

// The one table of engines; a new one is a folder and a row here.
std::vector<const Engine*> all_engines() {
  return {&sqlite_engine(), &postgres_engine(), &mysql_engine(), &mongo_engine(), &redis_engine()};
}

const Engine* engine_for(std::string_view kind) {
  for (const Engine* e : all_engines())
    if (e->kind() == kind) return e;
  // Callers must check for null before using the answer.
  return nullptr;
}

Result<SqlSession> Engine::connect(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                                   std::stop_token stop) const {
  Result<SqlSession> session = open(target, guard, limit_secs, stop);
  // A failed open leaves no session to carry the password, so its error is masked here.
  if (!session) return fail(without_password(session.error(), target.password));
  session->password = target.password;
  return session;
}

Result<SqlSession> Engine::open(const DbTarget&, ReadGuard, uint64_t, std::stop_token) const {
  return fail(unsupported_kind(kind()));
}

Result<Json> Engine::objects(const DbTarget&, std::stop_token) const { return fail(unsupported_kind(kind())); }

Result<Json> Engine::table_page(const DbTarget&, const PageAsk&, std::stop_token) const {
  return fail(unsupported_kind(kind()));
}

Result<uint64_t> Engine::row_count(const DbTarget&, std::string_view, std::string_view, RunScope&) const {
  return fail(unsupported_kind(kind()));
}

}  // namespace molvane::db
