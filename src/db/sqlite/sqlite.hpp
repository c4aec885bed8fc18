#pragma once
// SQLite: a file of the project (a relative path starts at its folder and may not lead out of it),
// opened read-only under the guard, each statement bounded by the session's deadline.
#include <atomic>
#include <cstdint>

#include "core/thread_safety.hpp"
#include "db/engine.hpp"

typedef struct sqlite3 sqlite3;

namespace molvane::db {

// The open SQLite connection, shared with the registry so that a stop can interrupt it from another
// thread; `open` says whether it still is.
struct SqliteLink {
  sqlite3* db = nullptr;             // set once at opening, closed by the session
  int64_t deadline_ms = 0;           // the session's end, on the steady clock
  std::atomic<bool> stopped{false};  // the job was asked to stop: every statement from now on ends
  Mutex mutex;
  bool open GUARDED_BY(mutex) = false;
};

const SqlEngine& sqlite_engine();

}  // namespace molvane::db
