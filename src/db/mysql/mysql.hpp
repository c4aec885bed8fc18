#pragma once
// MySQL and MariaDB on libmariadb: one statement per text (no multi-statements), the owner's files
// out of a server's reach, the session's time limit set both ways the two servers spell it, and a
// stop sent as KILL QUERY on a second connection.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/engine.hpp"

namespace molvane::db {

struct MysqlOptions {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  bool tls = false;
  unsigned connect_timeout_secs = 8;
  unsigned read_timeout_secs = 0;  // 0: a read waits as long as the statement may run
};
MysqlOptions mysql_options(const config::DbConn& conn, const std::optional<std::string>& password);
// Opens a MySQL/MariaDB connection with the options; multi-statements are never asked for. A stop
// asked through `stop` while it connects ends the connecting.
Result<MYSQL*> mysql_open(const MysqlOptions& options, const std::stop_token& stop = {});
// "SET SESSION TRANSACTION READ ONLY", its result read to the end.
Result<void> set_read_only_session(MYSQL* mysql);

const SqlEngine& mysql_engine();

}  // namespace molvane::db
