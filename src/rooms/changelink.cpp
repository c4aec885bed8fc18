/*
 * Makes, lists and stops links to sealed pages kept on the account server. Making one checks the
 * page's text, seals it under a key, uploads the sealed bytes and then records the server's id and
 * address together with the key in a local JSON file. Listing reads that file and filters by team;
 * stopping deletes the page on the server first and the record after. Both commands that alter the
 * file go through change_links_file, so that changes made close together build on one another.
 */
#include "rooms/changelink.hpp"

#include <functional>
#include <mutex>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/commands.hpp"
#include "rooms/progress.hpp"
#include "rooms/state.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "space/space.hpp"

namespace molvane::rooms {

namespace fs = std::filesystem;

namespace {

using app::AppState;
using app::Args;
using app::Mode;

// 8 MiB sealed, less the 32 bytes that sealing adds.
constexpr size_t page_limit_bytes = 8'388'576;

fs::path links_path(const fs::path& data_dir) { return data_dir / "change-links.json"; }

// All or nothing: one entry with a missing field, a field that is not a string, or a negative or
// fractional "at" refuses the whole list, so no caller works on part of it.
std::optional<std::vector<ChangeLink>> parse_links(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<ChangeLink> out;
  for (const Json& entry : *doc) {
    if (!entry.is_object()) return std::nullopt;
    ChangeLink l;
    for (auto [name, field] : {std::pair{"id", &l.id}, std::pair{"key", &l.key}, std::pair{"page", &l.page},
                               std::pair{"team", &l.team}, std::pair{"screen", &l.screen}}) {
      auto it = entry.find(name);
      if (it == entry.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    auto at = entry.find("at");
    if (at == entry.end() || !at->is_number_unsigned()) return std::nullopt;
    l.at = at->get<uint64_t>();
    out.push_back(std::move(l));
  }
  return out;
}

Result<void> write_links_text(const fs::path& path, const std::string& text, int64_t now_ms) {
  // Tells replace_document what counts as a readable list, by the same test that loading uses.
  const auto reads = [](std::string_view t) { return parse_links(t).has_value(); };
  // The link keys open the pages: only the owner reads the file.
  return replace_document(path, text, reads, now_ms, {.mode = 0600});
}

// Lets `change` work on the newest links and saves them: the change under the lock, the file
// written outside it by one writer at a time, the newest copy last.
Result<void> change_links_file(AppState& state, const std::function<void(std::vector<ChangeLink>&)>& change) {
  return state_of(state).files.change(
      links_path(facts_of(state).data_dir),
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        // A text accepted but not yet written is newer than the file. Starting from the file then
        // would lose the change it carries.
        std::vector<ChangeLink> links = unwritten ? parse_links(*unwritten).value_or(std::vector<ChangeLink>{})
                                                  : load_change_links(facts_of(state).data_dir);
        change(links);
        return change_links_text(links);
      },
      [&state](const fs::path& path, const std::string& text) {
        return write_links_text(path, text, facts_of(state).clock->now_ms());
      });
}

bool member_is(const Json& obj, std::string_view key, bool (Json::*is)() const noexcept) {
  auto it = obj.find(key);
  return it != obj.end() && ((*it).*is)();
}

Result<Json> change_link_make(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const std::string screen = TRY(args.text("screen"));
  const std::string data = TRY(args.text("data"));
  // Exactly 8,388,576 bytes still pass: with the 32 added by sealing they make 8,388,608. This and
  // the shape test come before the key and the request, so a refused page costs no upload.
  if (data.size() > page_limit_bytes)
    return fail(tr("หน้านี้ใหญ่เกิน 8 MB: ลดขนาดรูปในหน้าจอลงก่อน",
                   "The page is larger than 8 MB: make the screen's pictures smaller first"));
  if (!change_page_ok(data)) return fail("data");
  const space::SpaceKey key = TRY(fresh_page_key());
  // The request gets only the sealed text; the key goes into the local record and the returned
  // link.
  std::string sealed = TRY(server::seal_blob(key, "changes", data));
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request("POST", "/api/v1/changes");
  req.headers.push_back({"Accept-Language", current_lang()});
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::move(sealed);
  const HttpResponse answer = TRY(server::account_client_send(state, std::move(req)));
  const Json made = parse_json(answer.body).value_or(Json(nullptr));
  // An answer that is no JSON, no object or lacks a member becomes null here, so the one test
  // below turns every such case into the same error.
  const Json id = made.is_object() && made.contains("id") ? made["id"] : Json(nullptr);
  const Json page = made.is_object() && made.contains("page") ? made["page"] : Json(nullptr);
  if (!id.is_string() || !page_id_ok(id.get<std::string>()) || !page.is_string() ||
      !page_address_ok(page.get<std::string>()))
    return fail(tr("เซิร์ฟเวอร์ตอบผิดปกติ", "The server answered unexpectedly"));
  const ChangeLink link{.id = id.get<std::string>(),
                        .key = space::key_base64url(key),
                        .page = page.get<std::string>(),
                        .team = team,
                        .screen = first_chars(screen, 200),
                        .at = static_cast<uint64_t>(facts_of(state).clock->now_ms())};
  // Appending at the end keeps the file oldest first.
  TRY(change_links_file(state, [&](std::vector<ChangeLink>& links) { links.push_back(link); }));
  return link_to_json(link);
}

Result<Json> change_links(AppState& state, const Args& args) {
  const std::string team = TRY(args.text("team"));
  const std::vector<ChangeLink> links = load_change_links(facts_of(state).data_dir);
  Json out = Json::array();
  for (const ChangeLink& l : links)
    if (l.team == team) out.push_back(link_to_json(l));
  return out;
}

Result<Json> change_link_stop(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("id"));
  // The id becomes part of the request path below, so it is checked before it is joined on.
  if (!page_id_ok(id)) return fail("id");
  // The server comes first: if this call fails, the record stays and the link can still be listed
  // and stopped again.
  TRY(progress_call(state, "DELETE", "/api/v1/changes/" + id));
  TRY(change_links_file(state, [&](std::vector<ChangeLink>& links) {
    std::erase_if(links, [&](const ChangeLink& l) { return l.id == id; });
  }));
  return Json(nullptr);
}

}  // namespace

std::vector<ChangeLink> load_change_links(const fs::path& data_dir) {
  auto text = read_plain_file(links_path(data_dir));
  if (!text) return {};
  return parse_links(*text).value_or(std::vector<ChangeLink>{});
}

// The names and types written here are those parse_links demands. Changing one side alone would
// make stored lists unreadable, and they would load as empty.
std::string change_links_text(const std::vector<ChangeLink>& links) {
  Json doc = Json::array();
  for (const ChangeLink& l : links)
    doc.push_back(
        Json{{"id", l.id}, {"key", l.key}, {"page", l.page}, {"team", l.team}, {"screen", l.screen}, {"at", l.at}});
  return dump_compact(doc);
}

// Writes the given list as it stands, without the merging of change_links_file: links added since
// the caller loaded its copy are not kept.
Result<void> save_change_links(const fs::path& data_dir, const std::vector<ChangeLink>& links, int64_t now_ms) {
  return write_links_text(links_path(data_dir), change_links_text(links), now_ms);
}

Json link_to_json(const ChangeLink& link) {
  // Page "p", id "a1" and key "k" give "p#a1.k". What follows the # is a URL fragment, which
  // browsers do not send to the server, so the key stays with whoever holds the link.
  return Json{
      {"id", link.id}, {"url", link.page + "#" + link.id + "." + link.key}, {"screen", link.screen}, {"at", link.at}};
}

bool change_page_ok(std::string_view data) {
  auto doc = parse_json(data);
  if (!doc || !doc->is_object()) return false;
  const Json& page = *doc;
  auto v = page.find("v");
  // The number must be an integer: 1.0 is parsed as a float and refused. Below, only the kinds of
  // the members are tested, not what they contain.
  if (v == page.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return false;
  return member_is(page, "items", &Json::is_array) && member_is(page, "words", &Json::is_object) &&
         member_is(page, "size", &Json::is_object) && member_is(page, "srcdoc", &Json::is_string);
}

std::vector<app::CommandRow> change_link_command_rows() {
  // The argument names must match those the handlers ask for. The two commands that call the
  // server are Mode::outside; the one that only reads the file is Mode::immediate.
  return {
      {"change_link_make", Mode::outside, {"team", "screen", "data"}, change_link_make},
      {"change_links", Mode::immediate, {"team"}, change_links},
      {"change_link_stop", Mode::outside, {"id"}, change_link_stop},
  };
}

}  // namespace molvane::rooms
