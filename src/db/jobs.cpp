// Running one typed statement, the registry that lets the page stop it, the connection test and the
// object list, and the threads the jobs run on.
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <array>
#include <cstring>

#include "app/state.hpp"
#include "core/text.hpp"
#include "db/mongo.hpp"
#include "db/redis.hpp"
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
bool attach_handle(State& db, const std::string& run, uint64_t generation, const SqlSession& session,
                   const config::DbConn& conn, const std::optional<std::string>& password) {
  MutexLock g(db.runs_mutex);
  auto it = db.runs.find(run);
  if (it == db.runs.end()) {
    it = db.runs.emplace(run, RunEntry{}).first;
    it->second.generation = generation;
  }
  if (it->second.generation != generation) return true;
  if (it->second.stopped) return false;
  switch (session.engine) {
    case Engine::sqlite:
      it->second.handle = session.sqlite;
      break;
    case Engine::postgres:
      it->second.handle = session.cancel;
      break;
    case Engine::mysql:
      it->second.handle =
          MysqlStop{mysql_options(conn, password), static_cast<uint32_t>(mysql_thread_id(session.mysql))};
      break;
  }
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

Result<Json> sql_statement(app::AppState& state, const DbTarget& target, const StatementAsk& ask,
                           std::stop_token stop) {
  State& db = state_of(state);
  std::optional<uint64_t> generation;
  if (ask.run) generation = register_run(state, *ask.run);
  auto forget = [&] {
    if (ask.run) forget_run(state, *ask.run, *generation);
  };
  auto session = sql_connect(target.conn, target.password, target.folder, ask.guard, ask.limit_secs);
  if (!session) {
    forget();
    if (ask.run && was_stopped(db, *ask.run, *generation)) return fail(stopped_text());
    return fail(session.error());
  }
  session->end_on(std::move(stop));
  if (ask.run && !attach_handle(db, *ask.run, *generation, *session, target.conn, target.password)) {
    *session = SqlSession();
    forget();
    return fail(stopped_text());
  }
  std::string prepared = prepared_statement(ask.text);
  Result<QueryRows> result = run_typed_sql(*session, prepared);
  if (!result && ask.run && was_stopped(db, *ask.run, *generation)) result = fail(stopped_text());
  *session = SqlSession();
  forget();
  if (!result) return fail(result.error());
  return list_to_json(*result);
}

// ---- PostgreSQL's cancel request ----------------------------------------------------------------

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & events);
}

// A TCP connection to the server within 8 seconds, or -1.
int connect_tcp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc != 0 && !(errno == EINPROGRESS && wait_fd(fd, POLLOUT, 8000) &&
                     ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

void put_be32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

// PostgreSQL's CancelRequest packet for the token.
std::array<unsigned char, 16> cancel_request(const PgCancel& token) {
  std::array<unsigned char, 16> out{};
  put_be32(out.data(), 16);
  put_be32(out.data() + 4, 80877102);
  put_be32(out.data() + 8, static_cast<uint32_t>(token.pid));
  put_be32(out.data() + 12, static_cast<uint32_t>(token.key));
  return out;
}

// The plain-text cancel request, sent within the bounds of connect_tcp; no answer is awaited (libpq's
// own waits for the server to close, which a stalled server never does).
void plain_cancel(const PgCancel& token) {
  Fd sock{connect_tcp(token.host, token.port)};
  if (sock.fd < 0) return;
  auto cancel = cancel_request(token);
  (void)::send(sock.fd, cancel.data(), cancel.size(), MSG_NOSIGNAL);  // the run sees the outcome itself
}

void tls_cancel(const PgCancel& token) {
  Fd sock{connect_tcp(token.host, token.port)};
  if (sock.fd < 0) return;
  unsigned char ssl_request[8];
  put_be32(ssl_request, 8);
  put_be32(ssl_request + 4, 80877103);
  char answer = 0;
  if (::send(sock.fd, ssl_request, sizeof ssl_request, MSG_NOSIGNAL) != 8 || ::recv(sock.fd, &answer, 1, 0) != 1 ||
      answer != 'S')
    return;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return;
  // The same roots as the connection itself.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), "/etc/ssl/certs/ca-certificates.crt", nullptr) != 1) return;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return;
  SSL_set_fd(ssl.get(), sock.fd);
  in6_addr a6{};
  in_addr a4{};
  bool is_address =
      ::inet_pton(AF_INET, token.host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, token.host.c_str(), &a6) == 1;
  if (is_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), token.host.c_str()) != 1) return;
  } else {
    SSL_set_tlsext_host_name(ssl.get(), token.host.c_str());
    if (SSL_set1_host(ssl.get(), token.host.c_str()) != 1) return;
  }
  if (SSL_connect(ssl.get()) != 1) return;
  auto cancel = cancel_request(token);
  (void)SSL_write(ssl.get(), cancel.data(),
                  static_cast<int>(cancel.size()));  // the outcome of a cancel is never reported
  (void)SSL_shutdown(ssl.get());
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

void send_pg_cancel(const PgCancel& token) {
  if (token.tls) {
    if (token.known) tls_cancel(token);
    return;
  }
  if (token.known) {
    plain_cancel(token);
  } else if (token.plain) {
    char err[256];
    (void)PQcancel(token.plain.get(), err, sizeof err);  // the run sees the outcome itself
  }
}

void forget_run(app::AppState& state, const std::string& run, uint64_t generation) {
  State& db = state_of(state);
  MutexLock g(db.runs_mutex);
  if (auto it = db.runs.find(run); it != db.runs.end() && it->second.generation == generation) db.runs.erase(it);
}

bool stop_statement(app::AppState& state, const std::string& run) {
  State& db = state_of(state);
  std::optional<PgCancel> pg;
  std::optional<MysqlStop> my;
  {
    MutexLock g(db.runs_mutex);
    auto it = db.runs.find(run);
    if (it == db.runs.end()) return false;
    it->second.stopped = true;
    if (auto* link = std::get_if<std::shared_ptr<SqliteLink>>(&it->second.handle)) {
      // An interrupt reaches only a statement already running: the flag ends one about to start too.
      (*link)->stopped = true;
      MutexLock lg((*link)->mutex);
      if ((*link)->open) sqlite3_interrupt((*link)->db);
    } else if (auto* token = std::get_if<PgCancel>(&it->second.handle)) {
      pg = *token;
    } else if (auto* kill = std::get_if<MysqlStop>(&it->second.handle)) {
      my = *kill;
    }
  }
  if (pg) send_pg_cancel(*pg);
  if (my) {
    // A KILL answers at once; a server that does not is not waited for.
    my->options.read_timeout_secs = 8;
    if (auto second = mysql_open(my->options)) {
      std::string sql = fmt::format("KILL QUERY {}", my->thread_id);
      (void)mysql_real_query(*second, sql.data(), sql.size());  // the run sees the outcome itself
      mysql_close(*second);
    }
  }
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
  for (const auto& run : runs) (void)stop_statement(state, run);
}

// ---- the page's jobs ----------------------------------------------------------------------------

Result<Json> run_statement(app::AppState& state, std::string_view team, std::string_view conn, const StatementAsk& ask,
                           std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  if (target.conn.kind == "redis")
    return redis_run_statement(target.conn, target.password, ask.text, ask.guard, stop, ask.limit_secs);
  if (target.conn.kind == "mongodb")
    return mongo_run_statement(target.conn, target.password, ask.text, ask.guard, stop);
  return sql_statement(state, target, ask, std::move(stop));
}

Result<std::string> test_connection(app::AppState& state, std::string_view team, std::string_view conn,
                                    std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  if (target.conn.kind == "redis") return redis_test(target.conn, target.password, stop);
  if (target.conn.kind == "mongodb") return mongo_test(target.conn, target.password, stop);
  SqlSession session =
      TRY(sql_connect(target.conn, target.password, target.folder, ReadGuard::on, page_time_limit_secs));
  session.end_on(std::move(stop));
  Json objects = TRY(list_sql_objects(session));
  return fmt::format("{} · {} {}", tr("เชื่อมต่อแล้ว", "Connected"), objects.size(), tr("ตาราง", "tables"));
}

Result<Json> list_objects(app::AppState& state, std::string_view team, std::string_view conn, std::stop_token stop) {
  DbTarget target = TRY(find_db_conn(state, team, conn));
  if (target.conn.kind == "mongodb") return mongo_list_objects(target.conn, target.password, stop);
  SqlSession session =
      TRY(sql_connect(target.conn, target.password, target.folder, ReadGuard::on, page_time_limit_secs));
  session.end_on(std::move(stop));
  return list_sql_objects(session);
}

}  // namespace molvane::db
