#pragma once
// The Data page's MongoDB documents: one page of a collection, saving one document, deleting one.
// Each call opens a client of its own.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/mongo/mongo.hpp"

namespace molvane::db {

// {"docs": [relaxed Extended JSON], "total": matching count, "skip"}; the limit is clamped to 1..200.
// A cursor or network error fails the find.
Result<Json> mongo_find_docs(const config::DbConn& conn, const std::optional<std::string>& password,
                             std::string_view collection, std::string_view filter, uint64_t skip, int64_t limit,
                             std::stop_token stop, const MongoWaits& waits = {});
// Replaces the document with the same `_id` ("Saved"), or inserts one without `_id` ("New document added").
Result<std::string> mongo_save_doc(const config::DbConn& conn, const std::optional<std::string>& password,
                                   std::string_view collection, std::string_view doc, std::stop_token stop,
                                   const MongoWaits& waits = {});
// Deletes the first document whose `_id` is `id` read as Extended JSON; answers 0 or 1.
Result<uint64_t> mongo_delete(const config::DbConn& conn, const std::optional<std::string>& password,
                              std::string_view collection, const Json& id, std::stop_token stop,
                              const MongoWaits& waits = {});

}  // namespace molvane::db
