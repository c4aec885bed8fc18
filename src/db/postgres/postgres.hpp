#pragma once
// PostgreSQL on libpq: the host checked and passed as a parameter (never pasted into a connection
// string), TLS with the certificate and name verified, reads of a typed statement through a cursor,
// and the cancel request a stop sends, in plain text or over TLS as the connection went.
#include <cstdint>
#include <memory>
#include <string>

#include "db/engine.hpp"

typedef struct pg_cancel PGcancel;

namespace molvane::db {

// PostgreSQL's cancel token: where the backend runs and its process id and secret key.
struct PgCancel {
  std::string host;  // as the client connects (no brackets)
  uint16_t port = 5432;
  int32_t pid = 0;
  int32_t key = 0;
  bool tls = false;
  bool known = false;               // the key could be read from the client
  std::shared_ptr<PGcancel> plain;  // libpq's own, for a connection without TLS
};

const SqlEngine& postgres_engine();

// The cancel token of a PostgreSQL session; none for another engine's.
const PgCancel* pg_cancel_of(const SqlSession& session);

// Sends PostgreSQL's cancel request for the token: over TLS (SSLRequest first, the server's
// certificate and name verified) when the connection uses TLS, else in plain text.
void send_pg_cancel(const PgCancel& token);

}  // namespace molvane::db
