// Redis and Valkey as an engine: keys rather than tables, so no structure and no table page.
#include "db/engine.hpp"
#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/redis/redis.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// Holds no state, so the one const instance below can serve concurrent callers; test and statement
// each pass the target on and have a connection opened for that call.
class Redis final : public Engine {
 public:
  std::string_view kind() const override { return "redis"; }
  uint16_t default_port() const override { return 6379; }
  // Only the first word decides, and its case does not matter: "get k" is judged as GET.
  bool reads_only(std::string_view text) const override { return is_redis_read_command(first_word_of(text)); }

  bool has_url_scheme(std::string_view scheme) const override { return scheme == "redis" || scheme == "rediss"; }
  bool made_from_image(std::string_view name) const override {
    return starts_with(name, "redis") || starts_with(name, "valkey") || starts_with(name, "keydb");
  }
  Login container_login(const std::map<std::string, std::string>& env, const Json& command) const override {
    Login login;
    // A password found in the container's command wins; REDIS_PASSWORD is looked up only when that
    // one is empty.
    login.password = required_password(command);
    if (login.password.empty()) login.password = first_set(env, "REDIS_PASSWORD");
    return login;
  }

  Result<std::string> test(const DbTarget& target, std::stop_token stop) const override {
    return redis_test(target.conn, target.password, stop);
  }

  // Answered empty without connecting.
  Result<std::vector<SchemaTable>> schema(const DbTarget&, std::stop_token) const override {
    return std::vector<SchemaTable>{};
  }
  std::vector<SchemaCheck> insights(const std::vector<SchemaTable>&, Language) const override { return {}; }

  // Registered as the SQL runs are: the owner's stop ends the command's waits.
  Result<Json> statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                         std::stop_token stop) const override {
    // The scope has to outlive the command. The stop token is moved into it, so the call below
    // waits on scope.token() and not on the emptied parameter.
    RunScope scope(state, ask.run, std::move(stop));
    // A run that is not admitted ends here, before a connection is opened.
    TRY(scope.admitted());
    return redis_run_statement(target.conn, target.password, ask.text, ask.guard, scope.token(), ask.limit_secs);
  }

  std::string members_guide(app::AppState&, std::string_view, const config::DbConn&, std::stop_token) const override {
    return tr("redis: ใช้คำสั่ง Redis เช่น SCAN 0 MATCH user:* COUNT 50, TYPE key, GET key, HGETALL key",
              "redis: use Redis commands, e.g. SCAN 0 MATCH user:* COUNT 50, TYPE key, GET key, HGETALL key");
  }
};

const Redis redis;

}  // namespace

// The reference stays valid for the rest of the program, since the instance has static storage.
const Engine& redis_engine() { return redis; }

}  // namespace molvane::db
