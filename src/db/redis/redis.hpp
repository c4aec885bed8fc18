#pragma once
// Redis and Valkey: a small client of our own (RESP2 and RESP3, plain or TLS), the connection test and
// one typed command line. Every call blocks its thread; a stop asked through the token ends it within
// a short poll wait.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "db/connection.hpp"

namespace molvane::db {

class Engine;
const Engine& redis_engine();

// The commands a read-only run may send, compared with the upper-cased first word.
inline constexpr std::array<std::string_view, 36> REDIS_READ_COMMANDS = {
    "GET",    "MGET",   "STRLEN", "EXISTS",        "TYPE",     "TTL",   "PTTL",      "SCAN",   "KEYS",
    "DBSIZE", "INFO",   "PING",   "HGET",          "HGETALL",  "HKEYS", "HVALS",     "HLEN",   "HMGET",
    "HSCAN",  "LRANGE", "LLEN",   "LINDEX",        "SMEMBERS", "SCARD", "SISMEMBER", "SSCAN",  "ZRANGE",
    "ZCARD",  "ZSCORE", "ZSCAN",  "ZRANGEBYSCORE", "XRANGE",   "XLEN",  "GETRANGE",  "OBJECT", "MEMORY"};

// Whether the word, upper-cased, is one of REDIS_READ_COMMANDS.
bool is_redis_read_command(std::string_view word);

// One reply of either protocol version.
struct RedisReply {
  enum class Kind {
    nil,
    integer,
    bulk,        // bytes in `text`
    array,       // `items`
    simple,      // `text`
    ok,          // the status "OK"
    map,         // `items`: key, value, key, value, ...
    attribute,   // `items[0]`: the reply the attributes came with (attributes themselves dropped)
    set,         // `items`
    number,      // a double in `number`
    boolean,     // `boolean`
    verbatim,    // `format` (three letters) and `text`
    big_number,  // decimal digits in `text`
    push,        // kind in `text`, `items`
    error,       // code in `text`, detail in `detail` (may be empty)
  };
  Kind kind = Kind::nil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::string format;
  std::string detail;
  std::vector<RedisReply> items;
};

// The reply as JSON: bulk strings as UTF-8 with invalid bytes replaced, maps as [key, value] pairs,
// non-finite doubles as null, the rarer kinds as their text form. Never fails.
Json redis_to_json(const RedisReply& reply);

// Splits a typed command line into words: blanks separate, single and double quotes group (the word
// goes on around them), inside double quotes a backslash escapes ("\n", "\t", anything else itself).
std::vector<std::string> split_redis_line(std::string_view text);

// An open connection; closed when dropped. Used by one thread at a time.
class RedisConn {
 public:
  struct Impl;
  explicit RedisConn(std::unique_ptr<Impl> impl);
  RedisConn(RedisConn&&) noexcept;
  RedisConn& operator=(RedisConn&&) noexcept;
  ~RedisConn();

  // Sends one command (every argument binary-safe) and waits for its reply. An error reply of the
  // server, a lost connection, a reply beyond the size limits or a stop fail with one line of text.
  Result<RedisReply> command(std::span<const std::string> args, std::stop_token stop);
  // 3 after a successful HELLO 3, else 2.
  int protocol() const;
  // Every later wait fails once `secs` seconds from now have passed (a stalled or dripping server).
  void limit_to(uint64_t secs);

 private:
  friend Result<RedisConn> redis_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                                         std::stop_token stop);
  std::unique_ptr<Impl> impl_;
};

// Opens a connection by host and port ("127.0.0.1" and 6379 by default): TCP, TLS with the
// certificate and host name verified when `tls`, HELLO 3 (falling back to RESP2), AUTH with the
// password (and the user only together with one), SELECT of the database index. Connecting and the
// handshake are bounded by 8 seconds. The password never appears in an error text.
Result<RedisConn> redis_connect(const config::DbConn& conn, const std::optional<std::string>& password,
                                std::stop_token stop);

// The connection test: "Connected (PONG) · 42 keys" ("Connected" in the interface language).
Result<std::string> redis_test(const config::DbConn& conn, const std::optional<std::string>& password,
                               std::stop_token stop);

// Runs one typed command line and answers {"reply": ...}, within `limit_secs` after connecting. Under
// the guard, a first word that is not a read command is refused before connecting.
Result<Json> redis_run_statement(const config::DbConn& conn, const std::optional<std::string>& password,
                                 std::string_view text, ReadGuard guard, std::stop_token stop,
                                 uint64_t limit_secs = 300);

}  // namespace molvane::db
