// Redis keys for the Data page. Every command goes as an argument array, so key names and values
// of any bytes travel as they are.
#include "db/redis/keys.hpp"
#include "db/redis/redis.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "db/db.hpp"
#include "frame/i18n.hpp"

namespace molvane::db {

namespace {

// The limit is set after connecting because redis_connect clears its own deadline when it
// succeeds. It is one point in time, shared by all commands sent on the connection, not a fresh
// allowance for each.
Result<RedisConn> open_redis(const config::DbConn& conn, const std::optional<std::string>& password,
                             std::stop_token stop) {
  RedisConn c = TRY(redis_connect(conn, password, stop));
  c.limit_to(page_time_limit_secs);
  return c;
}

// The reply is passed on whatever its kind, so callers check the shape themselves; an error
// answered by the server arrives here as a failure already.
Result<RedisReply> send(RedisConn& c, std::vector<std::string> args, std::stop_token stop) {
  auto reply = c.command(args, std::move(stop));
  if (!reply) return fail(err_text(reply.error()));
  return reply;
}

bool is_text(const RedisReply& r) {
  using K = RedisReply::Kind;
  return r.kind == K::bulk || r.kind == K::simple || r.kind == K::verbatim;
}

// A failed or non-text answer gives an empty type, so one key that cannot be looked up does not
// fail the whole listing.
std::string key_type(RedisConn& c, const std::string& key, std::stop_token stop) {
  auto r = c.command(std::vector<std::string>{"TYPE", key}, std::move(stop));
  if (!r || !is_text(*r)) return "";
  return to_valid_utf8(r->text);
}

// TTL answers -1 for a key without an expiry and -2 for a missing one; a failed lookup also gives
// -1.
int64_t key_ttl(RedisConn& c, const std::string& key, std::stop_token stop) {
  auto r = c.command(std::vector<std::string>{"TTL", key}, std::move(stop));
  return r && r->kind == RedisReply::Kind::integer ? r->integer : -1;
}

std::string bad_scan_reply() { return "The reply to SCAN is not a cursor and a list of key names"; }

}  // namespace

Json pair_up(const Json& items) {
  Json out = Json::array();
  // ["a", "1", "b"] becomes [["a", "1"], ["b", null]]; the bounds check keeps an odd last item
  // from reading past the end.
  for (size_t i = 0; i < items.size(); i += 2)
    out.push_back(Json::array({items[i], i + 1 < items.size() ? items[i + 1] : Json(nullptr)}));
  return out;
}

Result<Json> redis_list_keys(const config::DbConn& conn, const std::optional<std::string>& password,
                             std::string_view pattern, uint64_t cursor, std::stop_token stop) {
  RedisConn c = TRY(open_redis(conn, password, stop));
  std::string match = trim_unicode(pattern);
  if (match.empty()) match = "*";
  // COUNT is a hint to the server: a batch may hold fewer names, or none, while the cursor is
  // still not 0. Only a returned cursor of 0 means the scan is complete, and a name may turn up in
  // more than one batch.
  RedisReply scan = TRY(send(c, {"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", "300"}, stop));
  if (scan.kind != RedisReply::Kind::array || scan.items.size() != 2 || !is_text(scan.items[0]) ||
      scan.items[1].kind != RedisReply::Kind::array)
    return fail(bad_scan_reply());
  std::optional<uint64_t> next = parse_count(scan.items[0].text);
  if (!next) return fail(bad_scan_reply());
  std::vector<std::string> names;
  for (const RedisReply& item : scan.items[1].items) {
    if (!is_text(item)) return fail(bad_scan_reply());
    // A name that is not UTF-8 can neither travel to the page as it is nor be opened from there: it
    // is left out rather than hiding every other key.
    if (!is_valid_utf8(item.text)) continue;
    if (names.size() < redis_page_keys) names.push_back(item.text);
  }
  // Each name costs two round trips, TYPE and then TTL, so 300 names take 600 commands under the
  // one page limit. A key deleted since the SCAN stays in the list, with type "none" and ttl -2.
  std::vector<Json> entries;
  for (const std::string& name : names) {
    Json entry = Json::object();
    entry["key"] = name;
    entry["type"] = key_type(c, name, stop);
    entry["ttl"] = key_ttl(c, name, stop);
    entries.push_back(std::move(entry));
  }
  // Byte order: std::string compares as unsigned bytes.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["key"].get_ref<const std::string&>() < b["key"].get_ref<const std::string&>();
  });
  Json out = Json::object();
  out["cursor"] = *next;
  out["keys"] = std::move(entries);
  return out;
}

Result<Json> redis_read_key(const config::DbConn& conn, const std::optional<std::string>& password,
                            std::string_view key, std::stop_token stop) {
  RedisConn c = TRY(open_redis(conn, password, stop));
  std::string name(key);
  // TYPE goes through send, so a failure here ends the call: without the type there is no telling
  // which command reads the value.
  RedisReply type_reply = TRY(send(c, {"TYPE", name}, stop));
  std::string type = is_text(type_reply) ? to_valid_utf8(type_reply.text) : "";
  int64_t ttl = key_ttl(c, name, stop);
  if (type == "none") return fail(tr("คีย์นี้ไม่มีอยู่แล้ว", "This key no longer exists"));
  // Stays empty for a type not named below, and the value is then answered as null. Both range
  // ends are inclusive, so "0" to "499" reads at most 500 items.
  std::vector<std::string> read;
  if (type == "string") read = {"GET", name};
  if (type == "hash") read = {"HGETALL", name};
  if (type == "list") read = {"LRANGE", name, "0", "499"};
  if (type == "set") read = {"SMEMBERS", name};
  if (type == "zset") read = {"ZRANGE", name, "0", "499", "WITHSCORES"};
  if (type == "stream") read = {"XRANGE", name, "-", "+", "COUNT", "100"};
  Json value = nullptr;
  if (!read.empty()) {
    // A RESP2 hash arrives as ["f", "1", "g", "2"] and leaves as [["f", "1"], ["g", "2"]]. An
    // empty one stays an empty array.
    value = redis_to_json(TRY(send(c, read, stop)));
    // RESP2 answers a hash and scores flat; RESP3 already in pairs.
    if ((type == "hash" || type == "zset") && value.is_array() &&
        std::none_of(value.begin(), value.end(), [](const Json& v) { return v.is_array(); }))
      value = pair_up(value);
  }
  Json out = Json::object();
  out["key"] = name;
  out["type"] = type;
  out["ttl"] = ttl;
  out["value"] = std::move(value);
  return out;
}

Result<Json> redis_edit(const config::DbConn& conn, const std::optional<std::string>& password, std::string_view action,
                        std::string_view key, std::string_view field, std::string_view value, std::stop_token stop) {
  RedisConn c = TRY(open_redis(conn, password, stop));
  std::vector<std::string> args;
  // A plain SET would drop the key's expiry; KEEPTTL carries it over.
  if (action == "set") args = {"SET", std::string(key), std::string(value), "KEEPTTL"};
  if (action == "hset") args = {"HSET", std::string(key), std::string(field), std::string(value)};
  if (action == "del") args = {"DEL", std::string(key)};
  if (args.empty()) return fail(std::string("unknown action"));
  // The reply's content is not looked at: DEL of a key that is already gone answers 0 and still
  // counts as done.
  TRY(send(c, std::move(args), stop));
  return Json(nullptr);
}

}  // namespace molvane::db
