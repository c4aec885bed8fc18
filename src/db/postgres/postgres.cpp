#include "db/postgres/postgres.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "db/dbfind.hpp"
#include "db/edits.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

std::string pg_result_error(const PGresult* res, PGconn* pg) {
  const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return err_text(fmt::format("{}: {}", severity ? severity : "ERROR", one_line(primary)));
  return err_text(one_line(pg ? PQerrorMessage(pg) : "connection lost"));
}

bool pg_command(PGconn* pg, const char* sql, std::string* error = nullptr) {
  PGresult* res = PQexec(pg, sql);
  auto status = PQresultStatus(res);
  bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  if (!good && error) *error = pg_result_error(res, pg);
  PQclear(res);
  return good;
}

// The cancel key lives in libpq's cancel object, which version 15 exposes only to PQcancel (plain
// text). Its layout starts with the server's address and then the backend's pid and key; the pid is
// checked against PQbackendPID before the key is trusted.
struct PgCancelHead {
  struct {
    struct sockaddr_storage addr;
    socklen_t salen;
  } raddr;  // libpq's SockAddr, padded as a struct of its own
  int be_pid;
  int be_key;
};

PgCancel pg_cancel_token(PGconn* pg, const std::string& host, uint16_t port, bool tls) {
  PgCancel token;
  token.host = host;
  token.port = port;
  token.pid = PQbackendPID(pg);
  token.tls = tls;
  if (PGcancel* c = PQgetCancel(pg)) {
    PgCancelHead head{};
    std::memcpy(&head, c, sizeof head);
    if (head.be_pid == token.pid && token.pid != 0) {
      token.key = head.be_key;
      token.known = true;
    }
    token.plain = std::shared_ptr<PGcancel>(c, PQfreeCancel);
  }
  return token;
}

void add_pg_rows(const PGresult* res, RowKeeper& keep) {
  int cols = PQnfields(res);
  int n = PQntuples(res);
  for (int r = 0; r < n; ++r) {
    if (!keep.take_row()) return;
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res, r, c))
        keep.value(nullptr);
      else
        keep.text(std::string_view(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
    }
    keep.end_row();
  }
}

// The answer of a result set whose columns are those of `res`.
void take_pg_columns(const PGresult* res, QueryRows& out) {
  out = QueryRows{};
  for (int c = 0; c < PQnfields(res); ++c) out.columns.push_back(to_valid_utf8(PQfname(res, c)));
}

// The rows of the simple query's result sets, kept as they come; a new set replaces the one before.
struct PgSets {
  explicit PgSets(const AnswerBound& bound) : bound(bound) {}
  // One row (single-row mode) or the end of a set.
  void take(const PGresult* res) {
    if (!in_set) {
      take_pg_columns(res, out);
      keep.emplace(out, bound);
    }
    in_set = PQresultStatus(res) == PGRES_SINGLE_TUPLE;
    add_pg_rows(res, *keep);
  }
  AnswerBound bound;
  QueryRows out;
  std::optional<RowKeeper> keep;
  bool in_set = false;  // rows of the current set have come
};

bool is_rows(ExecStatusType status) { return status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK; }

Result<QueryRows> pg_run(SqlSession& s, std::string_view text, const AnswerBound& bound) {
  TRY(no_nul(text));
  std::string sql(text);
  // Rows come one at a time (single-row mode): past the bound they are read and dropped, never held.
  PgSets sets(bound);
  if (s.read_only) {
    // One statement through the extended protocol: a text such as "SELECT 1; COMMIT; DELETE ..."
    // is refused by the server instead of leaving the read-only transaction.
    std::string begun;
    if (!pg_command(s.pg, "BEGIN READ ONLY", &begun)) return fail(timeout_text(begun));
    std::optional<std::string> error;
    std::optional<uint64_t> affected;
    if (!PQsendQueryParams(s.pg, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      error = pg_result_error(nullptr, s.pg);
    } else {
      (void)PQsetSingleRowMode(s.pg);  // refused only without a query sent: the rows then come whole
      while (PGresult* res = PQgetResult(s.pg)) {
        auto status = PQresultStatus(res);
        if (error) {
          // the first error is the answer; the rest is read to the end
        } else if (is_rows(status)) {
          sets.take(res);
        } else if (status == PGRES_COMMAND_OK) {
          affected = parse_count(PQcmdTuples(res));
        } else if (status != PGRES_EMPTY_QUERY) {
          error = pg_result_error(res, s.pg);
        }
        PQclear(res);
      }
    }
    (void)pg_command(s.pg, "ROLLBACK");  // its own failure changes nothing: no change was made
    if (error) return fail(timeout_text(*error));
    sets.out.affected = affected;
    return std::move(sets.out);
  }
  if (!PQsendQuery(s.pg, sql.c_str())) return fail(timeout_text(pg_result_error(nullptr, s.pg)));
  (void)PQsetSingleRowMode(s.pg);  // refused only without a query sent: the rows then come whole
  std::optional<std::string> error;
  std::optional<uint64_t> last_count;
  while (PGresult* res = PQgetResult(s.pg)) {
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
        sets.take(res);
        break;
      case PGRES_TUPLES_OK:
        sets.take(res);
        last_count = parse_count(PQcmdTuples(res));
        break;
      case PGRES_COMMAND_OK:
        last_count = parse_count(PQcmdTuples(res));
        break;
      case PGRES_EMPTY_QUERY:
        break;
      default:
        sets.in_set = false;
        if (!error) error = pg_result_error(res, s.pg);
    }
    PQclear(res);
  }
  if (error) return fail(timeout_text(*error));
  if (sets.out.columns.empty()) sets.out.affected = last_count.value_or(0);
  return std::move(sets.out);
}

// The part of a PostgreSQL statement that a cursor is declared for, when it is a plain read.
std::optional<std::string> cursor_part(std::string_view prepared) {
  std::string significant = trim_unicode(prepared);
  while (!significant.empty() &&
         (significant.back() == ';' || std::isspace(static_cast<unsigned char>(significant.back()))))
    significant.pop_back();
  if (significant.find(';') != std::string::npos) return std::nullopt;
  std::u32string s = utf8_decode(significant);
  size_t i = 0;
  for (;;) {
    while (i < s.size() && is_unicode_space(s[i])) ++i;
    if (s.compare(i, 2, U"--") == 0) {
      size_t nl = s.find(U'\n', i);
      i = nl == std::u32string::npos ? s.size() : nl + 1;
    } else if (s.compare(i, 2, U"/*") == 0) {
      size_t end = s.find(U"*/", i + 2);
      i = end == std::u32string::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  while (i < s.size() && (s[i] == '(' || is_unicode_space(s[i]))) ++i;
  std::string word;
  for (; i < s.size() && is_sql_word_char(s[i]); ++i)
    word += static_cast<char>(s[i] < 0x80 ? std::tolower(static_cast<int>(s[i])) : '?');
  if (word == "select" || word == "with" || word == "values" || word == "table") return significant;
  return std::nullopt;
}

// One FETCH of at most `n` rows, each kept as it comes (single-row mode); the first set's columns
// are the answer's. Answers how many rows came.
Result<size_t> pg_fetch(SqlSession& s, size_t n, QueryRows& out, std::optional<RowKeeper>& keep,
                        const AnswerBound& bound) {
  std::string fetch = fmt::format("FETCH FORWARD {} FROM molvane_rows", n);
  if (!PQsendQuery(s.pg, fetch.c_str())) return fail(pg_result_error(nullptr, s.pg));
  (void)PQsetSingleRowMode(s.pg);  // refused only without a query sent: the rows then come whole
  std::optional<std::string> error;
  size_t came = 0;
  while (PGresult* res = PQgetResult(s.pg)) {
    auto status = PQresultStatus(res);
    if (!error && is_rows(status)) {
      if (!keep) {
        take_pg_columns(res, out);
        keep.emplace(out, bound);
      }
      came += static_cast<size_t>(PQntuples(res));
      add_pg_rows(res, *keep);
    } else if (!error) {
      error = pg_result_error(res, s.pg);
    }
    PQclear(res);
  }
  if (error) return fail(*error);
  return came;
}

// A read through a cursor, fetched in batches no larger than what the bound still takes (the first
// rows tell how large one is), so that hardly a row past the bound ever leaves the server.
Result<QueryRows> cursor_run(SqlSession& s, const std::string& part, const std::string& prepared,
                             const AnswerBound& bound) {
  std::string declare = "DECLARE molvane_rows NO SCROLL CURSOR FOR " + part + "\n";
  bool declared = pg_command(s.pg, s.read_only ? "BEGIN READ ONLY" : "BEGIN");
  if (declared) {
    // One statement through the extended protocol: the typed text cannot end the transaction.
    PGresult* res = PQexecParams(s.pg, declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    declared = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
  }
  if (!declared) {
    (void)pg_command(s.pg, "ROLLBACK");  // nothing was changed; its own failure does not matter
    return pg_run(s, prepared, bound);
  }
  QueryRows out;
  std::optional<RowKeeper> keep;
  size_t batch = 1;
  for (;;) {
    // One row more than the bound keeps: it tells whether the answer was cut.
    size_t n = batch;
    if (keep) n = std::min({n, keep->rows_left(), keep->bytes_left() / keep->row_bytes()}) + 1;
    Result<size_t> came = pg_fetch(s, n, out, keep, bound);
    if (!came) {
      (void)pg_command(s.pg, "ROLLBACK");  // the error is the answer
      return fail(timeout_text(came.error()));
    }
    if (*came < n || (keep && keep->full())) break;
    batch = std::min<size_t>(batch * 4, 1024);
  }
  if (s.read_only) {
    (void)pg_command(s.pg, "ROLLBACK");  // a read-only run never commits
  } else {
    std::string error;
    if (!pg_command(s.pg, "CLOSE molvane_rows", &error) || !pg_command(s.pg, "COMMIT", &error)) {
      (void)pg_command(s.pg, "ROLLBACK");  // the error is the answer
      return fail(timeout_text(error));
    }
  }
  return out;
}

Result<uint64_t> pg_execute(SqlSession& s, std::string_view text, const std::vector<SqlParam>& params) {
  if (text.find('\0') != std::string_view::npos)
    return fail(tr("คำสั่งมีอักขระ NUL", "The statement holds a NUL character"));
  std::string sql = numbered_placeholders(text);
  // libpq takes each value NUL-ended: a NUL inside is dropped rather than cutting the value short.
  std::vector<std::string> texts;
  std::vector<const char*> values;
  texts.reserve(params.size());
  for (const SqlParam& p : params) {
    if (!p) {
      values.push_back(nullptr);
      continue;
    }
    std::string t = *p;
    std::erase(t, '\0');
    texts.push_back(std::move(t));
    values.push_back(texts.back().c_str());
  }
  PGresult* res =
      PQexecParams(s.pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
    std::string error =
        primary ? fmt::format("{}: {}", severity ? severity : "ERROR", primary) : std::string(PQerrorMessage(s.pg));
    PQclear(res);
    std::erase(error, '\n');
    return fail(timeout_text(err_text(error)));
  }
  uint64_t n = parse_count(PQcmdTuples(res)).value_or(0);
  PQclear(res);
  return n;
}

constexpr std::string_view pg_table =
    "CASE WHEN n.nspname = 'public' THEN c.relname ELSE n.nspname || '.' || c.relname END";
constexpr std::string_view pg_schemas =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg_toast%'";

std::string pg_key_list(std::string_view keys, std::string_view rel) {
  return fmt::format(
      "(SELECT string_agg(a.attname, chr(31) ORDER BY k.ord) FROM unnest(con.{}) WITH ORDINALITY AS k(attnum, ord) "
      "JOIN pg_attribute a ON a.attrelid = con.{} AND a.attnum = k.attnum)",
      keys, rel);
}

Result<void> read_postgres(SqlSession& session, std::vector<SchemaTable>& tables) {
  TRY(give_rows(session, tables,
                fmt::format("SELECT {}, a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
                            "pg_get_expr(d.adbin, d.adrelid), EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = "
                            "c.oid AND i.indisprimary AND a.attnum = ANY(i.indkey)) FROM pg_attribute a JOIN pg_class "
                            "c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN "
                            "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE c.relkind IN ('r', "
                            "'p', 'v', 'm', 'f') AND {} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY 1, a.attnum",
                            pg_table, pg_schemas),
                [](SchemaTable& t, const Json& row) {
                  t.columns.push_back({cell_text(at(row, 1)), cell_text(at(row, 2)), cell_opt_text(at(row, 4)),
                                       cell_text(at(row, 5)) == "t", cell_text(at(row, 3)) == "t"});
                }));
  TRY(give_rows(
      session, tables,
      fmt::format("SELECT {}, con.conname, {}, CASE WHEN fn.nspname = 'public' THEN fc.relname ELSE fn.nspname || '.' "
                  "|| fc.relname END, {} FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN "
                  "pg_namespace n ON n.oid = c.relnamespace JOIN pg_class fc ON fc.oid = con.confrelid JOIN "
                  "pg_namespace fn ON fn.oid = fc.relnamespace WHERE con.contype = 'f' AND {} ORDER BY 1, 2",
                  pg_table, pg_key_list("conkey", "conrelid"), pg_key_list("confkey", "confrelid"), pg_schemas),
      [](SchemaTable& t, const Json& row) {
        t.relations.push_back(
            {cell_text(at(row, 1)), split_cell(at(row, 2)), cell_text(at(row, 3)), split_cell(at(row, 4))});
      }));
  return give_rows(
      session, tables,
      fmt::format("SELECT {}, ic.relname, i.indisunique, i.indisprimary, (SELECT string_agg(COALESCE(a.attname, "
                  "'(expr)'), chr(31) ORDER BY k.ord) FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
                  "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum AND k.attnum > 0) FROM "
                  "pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_class ic ON ic.oid = i.indexrelid JOIN "
                  "pg_namespace n ON n.oid = c.relnamespace WHERE {} ORDER BY 1, i.indisprimary DESC, 2",
                  pg_table, pg_schemas),
      [](SchemaTable& t, const Json& row) {
        t.indexes.push_back({cell_text(at(row, 1)), split_cell(at(row, 4)), cell_text(at(row, 2)) == "t",
                             cell_text(at(row, 3)) == "t"});
      });
}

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

// A TCP connection to the server for a cancel request within 2 seconds, or -1: the run's own
// connection is ended after the stop's grace anyway, and the exit joins the cancel's thread.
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
    if (rc != 0 && !(errno == EINPROGRESS && wait_fd(fd, POLLOUT, 2000) &&
                     ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{2, 0};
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
  // The outcome of a cancel is never reported: the run sees it itself.
  (void)SSL_write(ssl.get(), cancel.data(), static_cast<int>(cancel.size()));
  (void)SSL_shutdown(ssl.get());  // the server closes the connection either way
}

constexpr auto pg_connect_limit = std::chrono::seconds(8);

// Drives libpq's connecting on this thread without blocking in it, so that a server that accepts
// and never answers is left at a stop or at pg_connect_limit.
Result<void> pg_connect_poll(PGconn* pg, const std::string& host, uint16_t port,
                             const std::optional<std::string>& password, const std::stop_token& stop) {
  auto deadline = std::chrono::steady_clock::now() + pg_connect_limit;
  // Until the first poll libpq waits to write, as it says after a PGRES_POLLING_WRITING.
  PostgresPollingStatusType polled = PQstatus(pg) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (polled == PGRES_POLLING_READING || polled == PGRES_POLLING_WRITING) {
    // The socket may change between polls (another address of the host).
    int fd = PQsocket(pg);
    if (fd < 0) break;
    switch (wait_socket(fd, polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, stop)) {
      case SocketWait::stopped:
        return fail(connect_stopped_text());
      case SocketWait::timed_out:
        return fail(fmt::format("connection to server at \"{}\", port {} failed: timeout expired", host, port));
      case SocketWait::ready:
        break;
    }
    polled = PQconnectPoll(pg);
  }
  if (polled != PGRES_POLLING_OK || PQstatus(pg) != CONNECTION_OK)
    return fail(without_password(err_text(one_line(PQerrorMessage(pg))), password));
  return ok();
}

class PgStop final : public RunStop {
 public:
  explicit PgStop(PgCancel token) : token(std::move(token)) {}
  void stop() const override { send_pg_cancel(token); }
  PgCancel token;
};

// What a read may not call, although a read-only transaction lets it: whatever acts outside the
// transaction or reaches the server's files.
constexpr auto pg_effect_functions = std::to_array<std::string_view>(
    {// other sessions and the server itself
     "pg_cancel_backend", "pg_terminate_backend", "pg_signal_backend", "pg_log_backend_memory_contexts",
     "pg_reload_conf", "pg_rotate_logfile*", "pg_promote", "pg_wal_replay_*", "pg_xlog_replay_*", "pg_switch_wal",
     "pg_switch_xlog", "pg_create_restore_point", "pg_start_backup", "pg_stop_backup", "pg_backup_start",
     "pg_backup_stop",
     // large objects to and from the server's files
     "lo_import", "lo_export",
     // configuration
     "set_config", "pg_file_*", "pg_logdir_ls",
     // the server's files
     "pg_read_file", "pg_read_binary_file", "pg_ls_*", "pg_stat_file", "pg_current_logfile",
     // notices, statistics, sequences and session locks, none of which a rollback takes back
     "pg_notify", "pg_stat_reset*", "pg_stat_statements_reset", "nextval", "setval", "pg_advisory_*",
     "pg_try_advisory_*",
     // replication slots and origins
     "pg_create_physical_replication_slot", "pg_create_logical_replication_slot", "pg_drop_replication_slot",
     "pg_copy_physical_replication_slot", "pg_copy_logical_replication_slot", "pg_replication_slot_advance",
     "pg_logical_slot_get_changes", "pg_logical_slot_get_binary_changes", "pg_logical_emit_message",
     "pg_replication_origin_*",
     // other servers, and statements run from a text the check never sees
     "dblink*", "query_to_xml*", "cursor_to_xml*", "ts_stat"});

class Postgres final : public SqlEngine {
 public:
  std::string_view kind() const override { return "postgres"; }
  uint16_t default_port() const override { return 5432; }

  bool has_url_scheme(std::string_view scheme) const override { return scheme == "postgres" || scheme == "postgresql"; }
  bool made_from_image(std::string_view name) const override {
    return starts_with(name, "postgres") || starts_with(name, "postgis") || starts_with(name, "timescaledb") ||
           name == "pgvector";
  }
  Login container_login(const std::map<std::string, std::string>& env, const Json&) const override {
    Login login{first_set(env, "POSTGRES_USER"), first_set(env, "POSTGRES_PASSWORD"), first_set(env, "POSTGRES_DB")};
    if (login.user.empty()) login.user = "postgres";
    if (login.database.empty()) login.database = login.user;
    return login;
  }

  Result<SqlSession> open(const DbTarget& target, ReadGuard guard, uint64_t limit_secs,
                          std::stop_token stop) const override {
    const config::DbConn& conn = target.conn;
    const std::optional<std::string>& password = target.password;
    SqlSession s;
    s.engine = this;
    s.read_only = guard == ReadGuard::on;
    if (!valid_db_host(conn.host)) return fail(invalid_host_text());
    std::string host = client_host(conn.host);
    uint16_t port = conn.port ? conn.port : 5432;
    std::string port_text = std::to_string(port);
    std::string user = conn.user.empty() ? "postgres" : conn.user;
    // No connect_timeout: libpq leaves it to whoever polls the connecting (pg_connect_limit).
    std::vector<const char*> keys = {"host", "port", "user", "client_encoding", "sslmode"};
    std::vector<const char*> values = {host.c_str(), port_text.c_str(), user.c_str(), "UTF8",
                                       conn.tls ? "verify-full" : "disable"};
    if (conn.tls) {
      keys.push_back("sslrootcert");
      values.push_back("/etc/ssl/certs/ca-certificates.crt");
    }
    if (password) {
      keys.push_back("password");
      values.push_back(password->c_str());
    }
    if (!conn.database.empty()) {
      keys.push_back("dbname");
      values.push_back(conn.database.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: the database name is only ever a name, never connection settings.
    s.pg = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!s.pg) return fail(std::string("out of memory"));
    TRY(pg_connect_poll(s.pg, host, port, password, stop));
    // The session's settings wait on the server too: a stop from here shuts the socket.
    s.end_on(stop);
    std::string error;
    if (!pg_command(s.pg, "SET standard_conforming_strings = on", &error)) return fail(error);
    if (!pg_command(s.pg, fmt::format("SET statement_timeout = {}", limit_secs * 1000).c_str(), &error))
      return fail(error);
    s.stopper = std::make_shared<PgStop>(pg_cancel_token(s.pg, host, port, conn.tls));
    return s;
  }

  void close(SqlSession& session) const override {
    if (session.pg) PQfinish(std::exchange(session.pg, nullptr));
  }

  std::function<void()> breaker(const SqlSession& session) const override {
    // The client stays open until the callback is gone (close() drops it first), so the socket is ours.
    return [p = session.pg] {
      if (p && PQsocket(p) >= 0) ::shutdown(PQsocket(p), SHUT_RDWR);
    };
  }

  Result<QueryRows> run(SqlSession& session, std::string_view text, const AnswerBound& bound) const override {
    return pg_run(session, text, bound);
  }

  Result<QueryRows> run_typed(SqlSession& session, std::string_view prepared, const AnswerBound& bound) const override {
    TRY(no_nul(prepared));
    if (auto part = cursor_part(prepared)) return cursor_run(session, *part, std::string(prepared), bound);
    return run(session, prepared, bound);
  }

  Result<uint64_t> execute(SqlSession& session, std::string_view text,
                           const std::vector<SqlParam>& params) const override {
    return pg_execute(session, text, params);
  }

  std::string quote_table(std::string_view table) const override {
    if (auto dot = table.find('.'); dot != std::string_view::npos)
      return quote_ident(table.substr(0, dot)) + "." + quote_ident(table.substr(dot + 1));
    return quote_ident(table);
  }

  std::string_view objects_sql() const override {
    return "SELECT CASE WHEN table_schema = 'public' THEN table_name ELSE table_schema || '.' || table_name END, "
           "LOWER(table_type) FROM information_schema.tables WHERE table_schema NOT IN "
           "('pg_catalog','information_schema') ORDER BY table_schema <> 'public', table_schema, table_name";
  }

  Result<Json> columns(SqlSession& session, std::string_view table) const override {
    std::string_view schema = "public", name = table;
    if (auto dot = table.find('.'); dot != std::string_view::npos) {
      schema = table.substr(0, dot);
      name = table.substr(dot + 1);
    }
    std::string sql =
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), COALESCE(i.indisprimary, false) FROM "
        "pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace LEFT "
        "JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY(i.indkey) WHERE n.nspname = " +
        sql_literal(schema) + " AND c.relname = " + sql_literal(name) +
        " AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
    QueryRows rows = TRY(run(session, sql, page_bound));
    Json out = Json::array();
    for (const Json& row : rows.rows) {
      auto cell = [&](size_t i) { return i < row.size() ? row[i] : Json(); };
      out.push_back(Json{{"name", cell(0)}, {"type", cell(1)}, {"pk", cell(2) == "t"}});
    }
    return out;
  }

  Result<void> read_structure(SqlSession& session, std::vector<SchemaTable>& tables) const override {
    return read_postgres(session, tables);
  }

  // Strings read as the session sets them (standard_conforming_strings on).
  std::vector<SqlLexing> lexings() const override {
    return {SqlLexing{.nested_comments = true, .dollar_quotes = true, .escape_strings = true, .unicode_names = true}};
  }
  std::span<const std::string_view> effect_functions() const override { return pg_effect_functions; }
};

const Postgres postgres;

}  // namespace

const SqlEngine& postgres_engine() { return postgres; }

const PgCancel* pg_cancel_of(const SqlSession& session) {
  const auto* stop = dynamic_cast<const PgStop*>(session.stopper.get());
  return stop ? &stop->token : nullptr;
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

}  // namespace molvane::db
