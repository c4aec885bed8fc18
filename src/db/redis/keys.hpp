#pragma once
// The Data page's Redis key views and key writes: one page of keys, one key with its value, and
// set/hset/del of one key. Each call opens a connection of its own.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace molvane::db {

inline constexpr size_t redis_page_keys = 500;

// SCAN from `cursor` with MATCH (the trimmed pattern, "*" when empty) and COUNT 300; the first 500
// names with their TYPE and TTL, in byte order: {"cursor": next, "keys": [{key, type, ttl}]}.
Result<Json> redis_list_keys(const config::DbConn& conn, const std::optional<std::string>& password,
                             std::string_view pattern, uint64_t cursor, std::stop_token stop = {});
// {"key", "type", "ttl", "value"}: the value read by the key's type.
Result<Json> redis_read_key(const config::DbConn& conn, const std::optional<std::string>& password,
                            std::string_view key, std::stop_token stop = {});
// "set" (keeping an expiry), "hset" or "del"; answers null.
Result<Json> redis_edit(const config::DbConn& conn, const std::optional<std::string>& password, std::string_view action,
                        std::string_view key, std::string_view field, std::string_view value,
                        std::stop_token stop = {});

// Items two at a time as [a, b]; an odd last item is paired with null.
Json pair_up(const Json& items);

}  // namespace molvane::db
