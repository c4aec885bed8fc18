// The page's commands of the cloud space: the key, the panel's picture and its settings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "app/state.hpp"
#include "board/board.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "memory/knowledge.hpp"
#include "runner/log.hpp"
#include "runner/state.hpp"
#include "space/bring.hpp"
#include "space/commands.hpp"
#include "space/space.hpp"
#include "space/state.hpp"

namespace molvane::space {

namespace fs = std::filesystem;

namespace {

using app::AppState;
using app::Args;
using app::Mode;

// None for a missing member and for a negative, fractional or text value alike, so odd data from
// the space or a settings file reads as "not stated" and raises no error.
std::optional<uint64_t> unsigned_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Null lets the page tell an unstated number from a real 0.
Json unsigned_or_null(const Json& obj, std::string_view key) {
  auto v = unsigned_member(obj, key);
  return v ? Json(*v) : Json(nullptr);
}

// Null both when no key is saved and when the saved text does not parse. The key is formatted
// anew, so the page gets the standard spelling whatever was stored.
Result<Json> space_show_key(AppState& state, const Args&) {
  auto secret = facts_of(state).secrets.get("space-key");
  if (!secret) return Json(nullptr);
  auto key = parse_key_code(*secret);
  return key ? Json(format_key_code(*key)) : Json(nullptr);
}

// Tries the key on the space's own "key-check" item and saves it only if that opens to the
// expected text, so a wrong key leaves the one already saved untouched.
Result<Json> space_use_key(AppState& state, const Args& args) {
  auto key = parse_key_code(TRY(args.text("keyText")));
  if (!key) return fail(tr("รูปแบบกุญแจไม่ถูกต้อง (ขึ้นต้นด้วย MQK-)", "That is not a space key (it starts with MQK-)"));
  // A failed fetch returns its own error here, so that it is not reported as a key of another
  // account.
  std::string sealed = TRY(get_space_item(state, "key-check"));
  auto content = open_space_item(*key, "key-check", sealed);
  if (!content || *content != key_check_text)
    return fail(tr("กุญแจนี้ไม่ใช่ของพื้นที่บนคลาวด์ของบัญชีนี้", "This key does not belong to this account's cloud space"));
  TRY(facts_of(state).secrets.set("space-key", format_key_code(*key)));
  return Json(nullptr);
}

// Success is an empty text; an error from space_key_check goes to the page as it is.
Result<Json> space_start(AppState& state, const Args&) {
  TRY(space_key_check(state));
  return Json("");
}

// One project copy of the space, as the panel lists it.
struct Listed {
  // All items of the copy together, code included; code_size is the part of this sum that belongs
  // to the code.
  uint64_t size = 0;
  uint64_t code_size = 0;
  // The newer of the project's and the code's index times, none when neither item states one.
  std::optional<uint64_t> updated_at;
  // True only when the code's index item is listed; parts of it alone do not set this.
  bool code = false;
};

// Builds the panel from the space's listing, this machine's projects and the local record of what
// was sent. Only a failed listing is an error; a key or name that cannot be had leaves "on" false
// or the name null.
Result<Json> space_state(AppState& state, const Args&) {
  Json listing = TRY(list_space(state));
  const bool started = listing_has(listing, "key-check");
  std::optional<SpaceKey> key;
  // In a started space the key comes from ensure_space_key, and a failure there just leaves none.
  // Before the start, a saved key that parses is enough for "on".
  if (started) {
    if (auto k = ensure_space_key(state)) key = *k;
  } else if (auto secret = facts_of(state).secrets.get("space-key")) {
    key = parse_key_code(*secret);
  }
  std::vector<std::pair<std::string, std::string>> here;  // slug, project name
  std::vector<std::string> here_ids;
  {
    // Held only while ids and names are copied out, not during the reads from the space further
    // down.
    auto config = facts_of(state).config.lock();
    for (const auto& t : config->teams) {
      here.push_back({space_slug(t.id), t.name});
      here_ids.push_back(t.id);
    }
  }
  const Json empty = Json::array();
  const Json& items =
      listing.is_object() && listing.contains("items") && listing["items"].is_array() ? listing["items"] : empty;
  // Copies by slug, in the order of their index items.
  std::vector<std::pair<std::string, Listed>> copies;
  // The pointer leads into `copies` and is good only until the next push_back, so the pass that
  // adds entries uses it merely as a test.
  auto find = [&](const std::string& slug) -> Listed* {
    for (auto& [s, l] : copies)
      if (s == slug) return &l;
    return nullptr;
  };
  // A pass of its own because the listing may name parts or code before the project's index item;
  // the sums below need the entries to exist already.
  for (const Json& item : items) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    const std::string name = item["name"].get<std::string>();
    // An index item has no dot in its name, while its parts do: "p-shop" makes an entry,
    // "p-shop.1" does not.
    if (name.starts_with("p-") && name.find('.') == std::string::npos && !find(name.substr(2)))
      copies.push_back({name.substr(2), Listed{}});
  }
  for (const Json& item : items) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    const std::string name = item["name"].get<std::string>();
    if (!name.starts_with("p-") && !name.starts_with("c-")) continue;
    const bool code = name.starts_with("c-");
    const std::string rest = name.substr(2);
    const size_t dot = rest.find('.');
    // "c-shop.3" leaves "shop.3", and the text before the dot finds the entry for "shop". Without
    // a dot the whole rest is the slug.
    Listed* copy = find(rest.substr(0, dot));
    // Items with no project index item beside them are not shown and count in no project's size.
    if (!copy) continue;
    const uint64_t size = unsigned_member(item, "size").value_or(0);
    copy->size += size;
    if (code) copy->code_size += size;
    if (dot == std::string::npos) {
      if (code) copy->code = true;
      // Only index items reach this, so the time of a single part does not move the date shown.
      if (auto at = unsigned_member(item, "updated_at")) copy->updated_at = std::max(copy->updated_at.value_or(0), *at);
    }
  }
  const std::vector<std::string> off = load_space_code_settings(facts_of(state).data_dir);
  Json projects = Json::array();
  for (const auto& [slug, copy] : copies) {
    Json name = nullptr;
    std::optional<std::string> here_id;
    // A project on this machine shows its local name, which needs no key and no further read.
    for (size_t i = 0; i < here.size(); ++i)
      if (here[i].first == slug) {
        name = here[i].second;
        here_id = here_ids[i];
        break;
      }
    // Only projects that are not here cost a read of their sealed index item. Without a key, or
    // when that read fails, the name stays null.
    if (name.is_null() && key)
      if (auto index = read_space_item(state, *key, "p-" + slug, &listing); index && *index && (**index).is_object())
        if (auto n = (**index).find("name"); n != (**index).end() && n->is_string()) name = *n;
    // The list holds the ids switched off on this machine, so a project that is not here counts as
    // on.
    const bool code_on = !here_id || std::ranges::find(off, *here_id) == off.end();
    projects.push_back({{"team", slug},
                        {"name", name},
                        {"here", here_id.has_value()},
                        {"size", copy.size},
                        {"updated_at", copy.updated_at ? Json(*copy.updated_at) : Json(nullptr)},
                        {"code", copy.code},
                        {"code_size", copy.code_size},
                        {"code_on", code_on}});
  }
  std::optional<uint64_t> last_sent;
  const Json entries = load_space_state(facts_of(state).data_dir);
  // The latest of all "at" and "code_at" times: entries with 100 and 250, then 180 and none, give
  // 250. It stays null when nothing was ever sent.
  for (const auto& [id, entry] : entries.items())
    for (const char* field : {"at", "code_at"})
      if (auto at = unsigned_member(entry, field)) last_sent = std::max(last_sent.value_or(0), *at);
  return Json{{"on", key.has_value()},
              {"started", started},
              {"used", unsigned_or_null(listing, "used")},
              {"quota", unsigned_or_null(listing, "quota")},
              {"projects", std::move(projects)},
              {"last_sent", last_sent ? Json(*last_sent) : Json(nullptr)}};
}

// Brings back the log, the board and the knowledge, each judged by itself and only where this
// machine has less or nothing. They are put in place one after another, so an error at a later
// part leaves the earlier ones restored.
Result<Json> space_restore(AppState& state, const Args& args) {
  const std::string wanted = space_slug(TRY(args.text("team")));
  const SpaceKey key = TRY(ensure_space_key(state));
  std::optional<config::Team> team;
  // A copy of the list: the lock ends with this statement and is not held while the copy is
  // opened.
  const std::vector<config::Team> teams = facts_of(state).config.lock()->teams;
  for (const auto& t : teams)
    if (space_slug(t.id) == wanted) {
      team = t;
      break;
    }
  if (!team)
    return fail(tr("โปรเจกต์นี้ยังไม่อยู่ในเครื่องนี้ เปิดหรือดึงโปรเจกต์มาก่อน (สำเนาการตั้งค่าบนคลาวด์ หรือเปิดโฟลเดอร์ที่มี .molvane)",
                   "This project is not on this machine yet: bring the project here first (cloud copy of the setup, or "
                   "open its folder with .molvane)"));
  OpenedCopy opened = TRY(open_project_copy(state, key, team->id));
  const Json& copy = opened.doc;
  std::vector<std::string> taken;
  // Null for a part the copy does not have, so the tests below need not look at the document's
  // shape first.
  auto member = [&](const char* name) { return copy.is_object() && copy.contains(name) ? copy[name] : Json(nullptr); };
  // A local log at least as long as the copy's is kept; a copy without a log skips this step.
  const bool log_taken =
      opened.has_log && TRY(replace_project_log_file(state, team->id, opened.log, LogReplace::longer_only));
  if (log_taken) {
    taken.push_back(tr("ประวัติ", "history"));
    app::emit(state, "history", Json{{"team", team->id}});
  }
  // Taken only when the board here has no tasks. There is no merging, so a single local task keeps
  // the local board.
  if (board::load_board(facts_of(state).data_dir, team->id).tasks.empty())
    if (auto board = board::board_from_json(member("board")); board && !board->tasks.empty()) {
      TRY(board::put_board(state, team->id, *board));
      taken.push_back(tr("บอร์ดงาน", "task board"));
    }
  // The same rule as for the board: one item of knowledge here is enough to keep what is here.
  if (memory::load_knowledge(team->cwd).items.empty())
    if (auto knowledge = memory::knowledge_from_json(member("knowledge")); knowledge && !knowledge->items.empty()) {
      TRY(memory::put_knowledge(state, team->cwd, *knowledge));
      taken.push_back(tr("ความจำ", "knowledge"));
    }
  // Having nothing to bring back is a normal answer, not an error.
  if (taken.empty())
    return Json(tr("เครื่องนี้มีข้อมูลครบหรือใหม่กว่าสำเนาบนคลาวด์อยู่แล้ว ไม่ได้เปลี่ยนอะไร",
                   "This machine already has as much as the cloud copy, or more: nothing was changed"));
  std::string joined;
  for (const auto& part : taken) joined += (joined.empty() ? "" : ", ") + part;
  return Json(tr("ดึงกลับมาแล้ว:", "Brought back:") + " " + joined);
}

// Lists the space afresh and deletes item by item, stopping at the first failure. Items already
// deleted stay deleted, and another call goes on with those still listed.
Result<Json> space_delete_project(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  Json listing = TRY(list_space(state));
  const std::string bases[] = {space_item_name(CopyKind::project, team), space_item_name(CopyKind::code, team)};
  if (!listing.is_object() || !listing.contains("items") || !listing["items"].is_array()) return Json(nullptr);
  for (const Json& item : listing["items"]) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    const std::string name = item["name"].get<std::string>();
    for (const std::string& base : bases)
      if (name == base || name.starts_with(base + ".")) {
        TRY(delete_space_item(state, name));
        break;
      }
  }
  return Json(nullptr);
}

// The round may wait for the job's: on a thread of its own.
void space_backup_now(AppState& state, const Args&, app::Reply reply) {
  // The reply is moved along and answered from that thread with the round's result, so the command
  // itself returns without one.
  answer_on_own_thread(state, "space backup", std::move(reply), [](AppState& s) -> Result<Json> {
    return Json(TRY(space_backup_round(s, {.force = true, .scheduled = false})));
  });
}

Result<Json> space_set_code(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const bool on = TRY(args.boolean("on"));
  std::vector<std::string> off = load_space_code_settings(facts_of(state).data_dir);
  // Erasing before adding keeps an id in the list at most once, however often it is switched off.
  // Code copies are on unless listed, so switching on only has to remove the id.
  std::erase(off, team);
  if (!on) off.push_back(team);
  // The whole list replaces the file in one step, so a reader finds either the old settings or the
  // new ones.
  TRY(write_file_atomic(facts_of(state).data_dir / "space-code.json", dump_compact(Json{{"off", off}})));
  return Json(nullptr);
}

Result<Json> space_set_every(AppState& state, const Args& args) {
  const uint32_t minutes = TRY(args.integer<uint32_t>("minutes"));
  // Only a quarter of an hour, an hour, six hours or a day is accepted; any other number fails
  // before the settings are touched.
  if (minutes != 15 && minutes != 60 && minutes != 360 && minutes != 1440)
    return fail(tr("ความถี่นี้ใช้ไม่ได้", "That pace is not offered"));
  // The lock lasts for this statement alone and is free again before the settings are persisted
  // and announced.
  facts_of(state).config.lock()->settings.backup_every_min = minutes;
  app::persist_config(state);
  app::announce(state, app::SettingsChanged{});  // the workspace backup follows the new pace
  // Raised last, so that whoever acts on it finds the new pace already in the settings.
  state_of(state).space_job_wake = true;
  return Json(nullptr);
}

}  // namespace

// True when the log was replaced, false when longer_only kept the one here; false is not an error.
Result<bool> replace_project_log(AppState& state, std::string_view team, std::string_view text, LogReplace when) {
  const auto path = TRY(runner::log_path(facts_of(state).logs_dir, team));
  auto file = runner::log_file_of(state, team);
  {
    MutexLock hold(file->lock);  // lock-scope: no append may land between the size check and the rename
    // Lines a member's reader still holds count as this machine's: written first, then measured.
    runner::write_held_lines(state, *file, team);
    // Equal length keeps the local log: against 5000 bytes here, a text of 5000 changes nothing
    // and one of 5001 replaces it.
    if (when == LogReplace::longer_only && log_file_size(facts_of(state).logs_dir, team) >= text.size()) return false;
    TRY(write_file_atomic(path, text));
  }
  // Each member's next instructions are logged whole again in the new log.
  runner::forget_logged_prompts(state, team);
  return true;
}

// Does the same for a text already in a work file, moving the file into place instead of holding
// it in memory. On false or an error, `text` still owns its file.
Result<bool> replace_project_log_file(AppState& state, std::string_view team, WorkFile& text, LogReplace when) {
  const auto path = TRY(runner::log_path(facts_of(state).logs_dir, team));
  std::error_code ec;
  const uint64_t size = fs::file_size(text.path(), ec);
  if (ec) return fail(ec.message());
  // On disk before it takes the log's name, as a whole write would be.
  {
    const int fd = ::open(text.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Without the fsync, a power loss soon after the rename could leave the log's name on a file
    // whose contents never reached the disk.
    if (fd < 0 || ::fsync(fd) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return fail(errno_text(err));
    }
    ::close(fd);
  }
  // Its error is not looked at here: if the folder is missing after all, the rename below fails
  // and reports it.
  fs::create_directories(path.parent_path(), ec);
  auto file = runner::log_file_of(state, team);
  {
    MutexLock hold(file->lock);  // lock-scope: no append may land between the size check and the rename
    // Lines a member's reader still holds count as this machine's: written first, then measured.
    runner::write_held_lines(state, *file, team);
    if (when == LogReplace::longer_only && log_file_size(facts_of(state).logs_dir, team) >= size) return false;
    // Works only within one file system, so the work file has to lie on the same one as the logs;
    // otherwise this returns an error and the old log stays.
    fs::rename(text.path(), path, ec);
    if (ec) return fail(ec.message());
    // Only after the rename has succeeded: the file is the project's log now and no longer the
    // work file's to manage.
    text.release();
  }
  runner::forget_logged_prompts(state, team);
  return true;
}

// Each row gives the command's name, its mode, the arguments its handler reads and the handler.
// space_backup_now has a null there and its own function in the next place, since it answers
// through a Reply. The immediate rows work on this machine's settings and secrets alone.
std::vector<app::CommandRow> space_command_rows() {
  return {
      {"space_show_key", Mode::immediate, {}, space_show_key},
      {"space_use_key", Mode::outside, {"keyText"}, space_use_key},
      {"space_state", Mode::outside, {}, space_state},
      {"space_start", Mode::outside, {}, space_start},
      {"space_backup_now", Mode::outside, {}, nullptr, space_backup_now},
      {"space_restore", Mode::outside, {"team"}, space_restore},
      {"space_delete_project", Mode::outside, {"team"}, space_delete_project},
      {"space_set_code", Mode::immediate, {"team", "on"}, space_set_code},
      {"space_set_every", Mode::immediate, {"minutes"}, space_set_every},
  };
}

// The space's own rows come first and the cloud's follow, each group in its own order.
std::vector<app::CommandRow> command_rows() {
  std::vector<app::CommandRow> rows = space_command_rows();
  std::ranges::move(cloud_command_rows(), std::back_inserter(rows));
  return rows;
}

}  // namespace molvane::space
