// A project's copies in the space: the payload deflated, cut into 16 MiB parts under a fresh slot,
// sealed one by one, and the index written last so that readers see the old copy whole until then.
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project_doc.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "space/space.hpp"

namespace molvane::space {

using app::AppState;

namespace {

constexpr size_t part_bytes = 16 * 1024 * 1024;
// A hostile copy must not exhaust memory: nothing this program writes inflates past 2 GiB.
constexpr size_t inflate_cap = size_t{2} * 1024 * 1024 * 1024;
constexpr int64_t stale_after_s = 3600;
// Enough parts for a stream that inflates to the cap even when deflate could not shrink it.
constexpr uint64_t max_parts = inflate_cap / part_bytes + 2;

uint64_t member_u64(const Json& obj, std::string_view key, uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b ? UINT64_MAX : a + b; }

struct ListedItem {
  std::string name;
  uint64_t size = 0;
  std::optional<uint64_t> updated_at;
};

std::vector<ListedItem> listed_items(const Json& listing) {
  std::vector<ListedItem> out;
  if (!listing.is_object() || !listing.contains("items") || !listing["items"].is_array()) return out;
  for (const Json& item : listing["items"]) {
    ListedItem l;
    if (item.is_object() && item.contains("name") && item["name"].is_string()) l.name = item["name"].get<std::string>();
    l.size = member_u64(item, "size", 0);
    if (item.is_object() && item.contains("updated_at") && item["updated_at"].is_number_unsigned())
      l.updated_at = item["updated_at"].get<uint64_t>();
    out.push_back(std::move(l));
  }
  return out;
}

bool belongs(std::string_view name, std::string_view base) {
  return name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '.');
}

// The slot of a copy's item: between the first and second "." after the base; none without a
// second ".".
std::optional<std::string> slot_of(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1) return std::nullopt;
  std::string_view rest = name.substr(base.size() + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, dot));
}

std::string json_fault(const std::string& text) {
  try {
    (void)Json::parse(text);
    return "";
  } catch (const Json::parse_error& e) {
    return e.what();
  }
}

}  // namespace

Result<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflate failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate failed");
  out.resize(written);
  return out;
}

Result<std::string> inflate_raw(std::string_view data, size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return fail("corrupt deflate stream");
  std::string out;
  std::vector<char> chunk(64 * 1024);
  size_t fed = 0;
  std::string error;
  for (;;) {
    if (z.avail_in == 0 && fed < data.size()) {
      const size_t n = std::min<size_t>(data.size() - fed, size_t{1} << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = chunk.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = "corrupt deflate stream";
      break;
    }
    if (got > cap - out.size()) {
      error = "corrupt deflate stream";
      break;
    }
    out.append(chunk.data(), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == data.size()) {
      error = "incomplete deflate stream";
      break;
    }
  }
  inflateEnd(&z);
  if (!error.empty()) return fail(error);
  return out;
}

SpaceResult<uint64_t> upload_project_copy(AppState& state, const SpaceKey& key, const CopyOwner& owner, CopyKind kind,
                                          const std::string& payload, const Json& extra) {
  const std::string base = space_item_name(kind, owner.id);
  const size_t parts = (payload.size() + part_bytes - 1) / part_bytes;
  Json listing = TRY(list_space(state));
  auto old = read_space_item(state, key, base, &listing);
  if (!old)
    return std::unexpected(
        SpaceError{tr("อ่านสำเนาเดิมบนคลาวด์ไม่ได้ จึงยังไม่ส่งสำเนาใหม่ทับ ลองใหม่อีกครั้ง",
                      "The copy in the cloud space could not be read, so no new copy was sent over it. Try again.") +
                       " (" + old.error().text + ")",
                   old.error().unreachable});
  std::optional<std::string> old_slot;
  if (*old && (**old).is_object() && (**old).contains("slot") && (**old)["slot"].is_string())
    old_slot = (**old)["slot"].get<std::string>();
  const std::string slot = random_uuid().substr(0, 8);
  const int64_t now_s = facts_of(state).clock->now_ms() / 1000;
  const auto stale = [&](const ListedItem& item) {
    return item.updated_at && static_cast<int64_t>(*item.updated_at) < now_s - stale_after_s;
  };

  bool deleted = false;
  for (const ListedItem& item : listed_items(listing)) {
    if (!belongs(item.name, base) || item.name == base) continue;
    auto s = slot_of(item.name, base);
    if (!s || s == old_slot || !stale(item)) continue;
    (void)delete_space_item(state, item.name);
    deleted = true;
  }
  if (deleted) listing = TRY(list_space(state));

  uint64_t mine = 0;
  for (const ListedItem& item : listed_items(listing))
    if (belongs(item.name, base)) mine = add_sat(mine, item.size);
  const uint64_t used = member_u64(listing, "used", 0);
  const uint64_t quota = member_u64(listing, "quota", UINT64_MAX);
  const uint64_t room = member_u64(listing, "room", 0);
  const uint64_t others = used > mine ? used - mine : 0;
  const uint64_t need = add_sat(add_sat(payload.size(), 64 * static_cast<uint64_t>(parts)), 1024);
  if (quota < add_sat(others, need))
    return fail(tr("พื้นที่บนคลาวด์ไม่พอสำหรับโปรเจกต์นี้ ลบโปรเจกต์ที่ไม่ใช้ หรือปิดการสำรองโค้ดของโปรเจกต์ใหญ่",
                   "Not enough cloud space for this project: delete projects you no longer need, or turn off the "
                   "code backup of a large one") +
                " (" + std::to_string(add_sat(others, need) / 1048576) + " / " + std::to_string(quota / 1048576) +
                " MB)");
  if (add_sat(used, need) > add_sat(quota, room))
    for (const ListedItem& item : listed_items(listing))
      if (belongs(item.name, base)) TRY(delete_space_item(state, item.name));

  uint64_t total = 0;
  std::vector<std::string> part_names;
  for (size_t i = 0; i < parts; ++i) {
    const std::string name = base + "." + slot + "." + std::to_string(i);
    std::string sealed = TRY(seal_space_item(key, name, std::string_view(payload).substr(i * part_bytes, part_bytes)));
    total += sealed.size();
    TRY(put_space_item(state, name, sealed));
    part_names.push_back(name);
  }
  Json arrived = TRY(list_space(state));
  for (const std::string& name : part_names)
    if (!listing_has(arrived, name))
      return fail(tr("ส่งสำเนาได้ไม่ครบ จะลองใหม่ภายหลัง (สำเนาเดิมบนคลาวด์ยังอยู่)",
                     "The copy did not arrive whole: it will be tried again later (the copy already in the cloud "
                     "space is kept)"));
  Json index = {{"v", 2},
                {"team", owner.id},
                {"name", owner.name},
                {"slot", slot},
                {"parts", parts},
                {"saved_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
                {"bytes", payload.size()},
                {"sha256", sha256_hex(payload)}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) index[k] = v;
  std::string sealed = TRY(seal_space_item(key, base, dump_compact(index)));
  total += sealed.size();
  TRY(put_space_item(state, base, sealed));

  if (auto after = list_space(state))
    for (const ListedItem& item : listed_items(*after)) {
      if (!belongs(item.name, base)) continue;
      auto s = slot_of(item.name, base);
      if (s && *s != slot && (s == old_slot || stale(item))) (void)delete_space_item(state, item.name);
    }
  return total;
}

std::string copy_log_text(const std::filesystem::path& logs_dir, std::string_view team) {
  if (team.empty() || team.find('/') != std::string_view::npos || team == "." || team == "..") return "";
  auto text = read_file(logs_dir / (std::string(team) + ".jsonl"));
  if (!text) return "";
  // Members append while the copy reads: a last line without its line feed is still being written.
  const size_t end = text->rfind('\n');
  text->resize(end == std::string::npos ? 0 : end + 1);
  return to_valid_utf8(*text);
}

Json project_copy(AppState& state, const config::Team& team) {
  const std::string log = copy_log_text(facts_of(state).logs_dir, team.id);
  std::vector<config::McpServer> servers = facts_of(state).config.lock()->mcp_servers;
  Json project = files::project_document(team, servers);
  const std::string folder = to_valid_utf8(std::filesystem::path(team.cwd).filename().string());
  Json board = board::board_to_json(board::load_board(facts_of(state).data_dir, team.id));
  Json knowledge = memory::knowledge_to_json(memory::load_knowledge(team.cwd));
  return Json{{"v", 2},
              {"team", team.id},
              {"name", team.name},
              {"saved_at", std::max<int64_t>(0, facts_of(state).clock->now_ms())},
              {"folder", folder},
              {"project", std::move(project)},
              {"log", log},
              {"board", std::move(board)},
              {"knowledge", std::move(knowledge)}};
}

SpaceResult<uint64_t> backup_project_copy(AppState& state, const SpaceKey& key, const config::Team& team) {
  std::string payload = TRY(deflate_raw(dump_compact(project_copy(state, team))));
  return upload_project_copy(state, key, CopyOwner{team.id, team.name}, CopyKind::project, payload, Json::object());
}

SpaceResult<Json> read_project_copy_items(AppState& state, const SpaceKey& key, std::string_view team) {
  ReadCopy copy = TRY(read_project_copy(state, key, team, CopyKind::project));
  auto doc = parse_json(copy.payload);
  if (!doc) return fail(json_fault(copy.payload));
  return std::move(*doc);
}

SpaceResult<ReadCopy> read_project_copy(AppState& state, const SpaceKey& key, std::string_view team, CopyKind kind) {
  const std::string base = space_item_name(kind, team);
  std::string sealed = TRY(get_space_item(state, base));
  std::string text = TRY(open_space_item(key, base, sealed));
  auto index = parse_json(text);
  if (!index) return fail(json_fault(text));
  const std::string slot = index->is_object() && index->contains("slot") && (*index)["slot"].is_string()
                               ? (*index)["slot"].get<std::string>()
                               : "a";
  const uint64_t parts = member_u64(*index, "parts", 0);
  // The server holds the key: a count or a part no upload makes must not fill memory.
  if (parts > max_parts) return fail("corrupt deflate stream");
  std::string payload;
  for (uint64_t i = 0; i < parts; ++i) {
    const std::string name = base + "." + slot + "." + std::to_string(i);
    std::string part = TRY(get_space_item(state, name));
    std::string opened = TRY(open_space_item(key, name, part));
    if (opened.size() > part_bytes) return fail("corrupt deflate stream");
    payload += opened;
  }
  if (index->is_object() && index->contains("sha256") && (*index)["sha256"].is_string() &&
      (*index)["sha256"].get<std::string>() != sha256_hex(payload))
    return fail(tr("สำเนานี้บนคลาวด์ไม่ครบ (อาจถูกส่งไม่จบ) ลองสำรองจากเครื่องต้นทางอีกครั้ง",
                   "This copy in the cloud space is not whole (it may not have finished sending). Back it up again "
                   "from the computer it came from."));
  std::string inflated = TRY(inflate_raw(payload, inflate_cap));
  return ReadCopy{std::move(*index), std::move(inflated)};
}

}  // namespace molvane::space
