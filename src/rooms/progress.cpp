/*
 * Keeps the published progress pages in a map on disk and sends a page again when its board
 * changes. Reading is all or nothing, so one bad entry gives an empty map, and later edits go
 * through change_progress_shares, which applies a callback to the newest map and writes the
 * result. A board becomes JSON in progress_page_content, hashed_id fingerprints it, and
 * push_progress_page seals and sends it. The fingerprint is recorded as `sent` after a send
 * succeeds, and progress_loop compares against it to decide whether to send.
 */
#include "rooms/progress.hpp"

#include <set>

#include "app/facts.hpp"
#include "board/board.hpp"
#include "bridge/security.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "rooms/state.hpp"
#include "server/relay.hpp"
#include "server/road.hpp"
#include "server/session.hpp"
#include "space/space.hpp"

namespace molvane::rooms {

namespace fs = std::filesystem;

namespace {

constexpr int64_t pass_every_ms = 60'000;
// Holds are looked at when a pass runs, so a failed project is tried again at the first pass after
// 900'000 ms, about the fifteenth.
constexpr int64_t failed_hold_ms = 900'000;

fs::path shares_path(const fs::path& data_dir) { return data_dir / "progress.json"; }

// The JSON library keeps a non-negative number read from text as unsigned but one set from a
// signed integer as signed, so both forms are taken. -1, 1.0 and "1" give none.
std::optional<uint64_t> whole(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
  return std::nullopt;
}

// `id`, `key`, `page` and `at` must be there. `sent` and `shown` may be absent and keep the
// struct's defaults, but a wrong type in either refuses the entry. The form of the id and key is
// checked where they are used, in push_progress_page.
std::optional<ProgressShare> read_share(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ProgressShare s;
  for (auto [name, field] : {std::pair{"id", &s.id}, std::pair{"key", &s.key}, std::pair{"page", &s.page}}) {
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  auto at = entry.find("at");
  if (at == entry.end() || !whole(*at)) return std::nullopt;
  s.at = *whole(*at);
  // An absent `sent` stays empty, which equals no fingerprint, so the loop publishes that page
  // again.
  if (auto sent = entry.find("sent"); sent != entry.end()) {
    if (!sent->is_string()) return std::nullopt;
    s.sent = sent->get<std::string>();
  }
  if (auto shown = entry.find("shown"); shown != entry.end()) {
    if (!shown->is_object()) return std::nullopt;
    if (auto by = shown->find("by"); by != shown->end()) {
      if (!by->is_string()) return std::nullopt;
      s.shown.by = by->get<std::string>();
    }
    if (auto members = shown->find("members"); members != shown->end()) {
      if (!members->is_boolean()) return std::nullopt;
      s.shown.members = members->get<bool>();
    }
  }
  return s;
}

// The whole file or nothing: a field given twice inside an entry counts as damage too, while a
// project given twice keeps its later entry.
std::optional<ProgressShares> parse_shares(std::string_view text) {
  // One set of names for each object still open. The outermost holds project names, which may
  // repeat, hence the size of at least 2 below: in {"a":{"id":"x","id":"y"}} two sets are open at
  // the second "id", its insert fails and the text counts as damaged.
  std::vector<std::set<std::string>> seen;
  bool twice = false;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && seen.size() >= 2 &&
               !seen.back().insert(parsed.get<std::string>()).second) {
      twice = true;
    }
    return true;
  };
  // The last argument turns exceptions off: text that is not JSON gives a discarded value.
  Json doc = Json::parse(text.begin(), text.end(), watch, false);
  if (twice || doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ProgressShares out;
  for (const auto& [team, entry] : doc.items()) {
    auto share = read_share(entry);
    if (!share) return std::nullopt;
    out[team] = std::move(*share);
  }
  return out;
}

}  // namespace

ProgressShares load_progress_shares(const fs::path& data_dir) {
  auto text = read_plain_file(shares_path(data_dir));
  if (!text) return {};
  return parse_shares(*text).value_or(ProgressShares{});
}

// The names written here are those read_share looks for, so a field added to one must be added to
// the other.
std::string progress_shares_text(const ProgressShares& shares) {
  Json doc = Json::object();
  for (const auto& [team, s] : shares)
    doc[team] = Json{{"id", s.id}, {"key", s.key},   {"page", s.page},
                     {"at", s.at}, {"sent", s.sent}, {"shown", {{"by", s.shown.by}, {"members", s.shown.members}}}};
  return dump_compact(doc);
}

namespace {

Result<void> write_shares_text(const fs::path& path, const std::string& text, int64_t now_ms) {
  // This is the loader's own test, so what loading would take for damage is what counts as
  // unreadable here.
  const auto reads = [](std::string_view t) { return parse_shares(t).has_value(); };
  // The page keys open the pages: only the owner reads the file.
  return replace_document(path, text, reads, now_ms, {.mode = 0600});
}

}  // namespace

// Writes the map as given, without merging: entries added to the file since the caller read it are
// lost. An edit of existing shares belongs in change_progress_shares.
Result<void> save_progress_shares(const fs::path& data_dir, const ProgressShares& shares, int64_t now_ms) {
  return write_shares_text(shares_path(data_dir), progress_shares_text(shares), now_ms);
}

Result<void> change_progress_shares(app::AppState& state, const std::function<void(ProgressShares&)>& change) {
  return state_of(state).files.change(
      shares_path(facts_of(state).data_dir),
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        // Text still waiting to be written is taken before the file, so a change builds on the one
        // before it even when that one is not on disk yet.
        ProgressShares shares = unwritten ? parse_shares(*unwritten).value_or(ProgressShares{})
                                          : load_progress_shares(facts_of(state).data_dir);
        // Runs under the lock, so a callback should only edit the map; the callers here do their
        // network calls before or after.
        change(shares);
        return progress_shares_text(shares);
      },
      [&state](const fs::path& path, const std::string& text) {
        return write_shares_text(path, text, facts_of(state).clock->now_ms());
      });
}

// The id becomes part of a request path and of the link, so characters such as "/", "." and "%"
// that could alter either are refused.
bool page_id_ok(std::string_view id) {
  if (id.size() < 16 || id.size() > 40) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<space::SpaceKey> fresh_page_key() {
  std::string bytes;
  try {
    bytes = random_bytes(32);
  } catch (const std::exception&) {
    return fail("random");
  }
  space::SpaceKey key{};
  // Relies on exactly 32 bytes having come back, the size of the key.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

bool page_address_ok(std::string_view page) {
  if (page.starts_with("https://")) return true;
  constexpr std::string_view local = "http://127.0.0.1";
  if (!page.starts_with(local)) return false;
  // "http://127.0.0.1.evil.example/", "http://127.0.0.1@evil.example/" and
  // "http://127.0.0.1:80@evil.example/" are other hosts: a port is digits up to the end or a "/".
  std::string_view rest = page.substr(local.size());
  // The count includes the colon: ":8080/x" gives 5 and leaves "/x", which passes. A bare ":"
  // gives 1 and ":123456" gives 7, and both are refused.
  if (rest.starts_with(':')) {
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1 || digits > 6) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty() || rest.front() == '/';
}

// A browser does not send the part after "#", so opening the link does not give the server the
// key. Neither a valid id nor URL-safe base64 contains ".", so the two split in one way only.
std::string share_link(const ProgressShare& share) { return share.page + "#" + share.id + "." + share.key; }

std::optional<Json> progress_page_content(app::AppState& state, std::string_view team, const Shown& shown) {
  std::string name;
  std::map<std::string, std::string> members;
  {
    // The names are copied out so that the config lock is released before the board is read.
    auto cfg = facts_of(state).config.lock();
    const config::Team* t = config::find_team(cfg->teams, team);
    if (!t) return std::nullopt;
    name = t->name;
    for (const config::Agent& a : t->agents) members[a.id] = a.name;
  }
  const board::Board b = board::load_board(facts_of(state).data_dir, team);
  Json tasks = Json::array();
  uint64_t done = 0;
  for (const board::Task& task : b.tasks) {
    // Stays empty when members are hidden or the assignee is not among the project's agents.
    std::string who;
    if (shown.members)
      if (auto it = members.find(task.assignee); it != members.end()) who = it->second;
    // Each field counts towards the fingerprint: a task whose `updated` alone moved still causes a
    // new publish.
    tasks.push_back(Json{{"id", task.id},
                         {"title", bridge::mask_secrets(task.title)},
                         {"status", task.status},
                         {"who", who},
                         {"updated", task.updated}});
    if (task.status == "done") ++done;
  }
  return Json{{"v", 1},       {"project", name},        {"by", shown.by}, {"tasks", std::move(tasks)},
              {"done", done}, {"total", b.tasks.size()}};
}

std::string hashed_id(const Json& content) {
  const std::string digest = sha256(dump_compact(content));
  // Not a key: the 32 bytes of the digest only borrow the type to use its encoder, which gives 43
  // characters.
  space::SpaceKey bytes{};
  std::copy(digest.begin(), digest.end(), bytes.begin());
  return space::key_base64url(bytes);
}

// The key and id are checked before anything is sealed or sent. Success is not recorded here; the
// caller stores the fingerprint in `sent`.
Result<void> push_progress_page(app::AppState& state, const ProgressShare& share, const Json& content) {
  const auto key = space::key_from_base64url(share.key);
  if (!key) return fail("key");
  if (!page_id_ok(share.id)) return fail("id");
  std::string sealed = TRY(server::seal_blob(*key, "progress", dump_compact(content)));
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request("PUT", "/api/v1/progress/" + share.id);
  req.headers.push_back({"Accept-Language", current_lang()});
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.body = std::move(sealed);
  TRY(server::account_client_send(state, std::move(req)));
  return ok();
}

// Waits before the first pass, so nothing is published right at the start. The holds live in
// memory alone, and a restart clears them.
void progress_loop(app::AppState& state, std::stop_token stop) {
  std::map<std::string, int64_t> held_until;
  while (facts_of(state).clock->wait_ms(pass_every_ms, stop)) {
    if (facts_of(state).closing.load() || !server::session(state).token(state)) continue;
    // A snapshot: commands may change the shares while this pass is sending, so the result is
    // written through change_progress_shares with a check of the id.
    const ProgressShares shares = load_progress_shares(facts_of(state).data_dir);
    for (const auto& [team, share] : shares) {
      const int64_t now = facts_of(state).clock->now_ms();
      if (auto it = held_until.find(team); it != held_until.end() && it->second > now) continue;
      const auto content = progress_page_content(state, team, share.shown);
      if (!content) continue;
      const std::string print = hashed_id(*content);
      if (print == share.sent) continue;
      if (!push_progress_page(state, share, *content)) {
        // Only this project waits; the pass goes on with the others.
        held_until[team] = now + failed_hold_ms;
        continue;
      }
      held_until.erase(team);
      (void)change_progress_shares(state, [&](ProgressShares& fresh) {  // sent again next pass
        // A share stopped or made again meanwhile keeps what its command left.
        if (auto it = fresh.find(team); it != fresh.end() && it->second.id == share.id) it->second.sent = print;
      });
    }
  }
}

Result<Json> progress_call(app::AppState& state, std::string method, std::string_view path, std::optional<Json> body) {
  const server::AccountClient client = TRY(server::account_client(state));
  HttpRequest req = client.request(std::move(method), path);
  req.headers.push_back({"Accept-Language", current_lang()});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = dump_compact(*body);
  }
  const HttpResponse answer = TRY(server::account_client_send(state, std::move(req)));
  auto value = parse_json(answer.body);
  // A body that is not JSON is no failure, so a DELETE with an empty answer succeeds. Callers that
  // need fields must check the shape themselves.
  return value ? *value : Json(nullptr);
}

Result<void> delete_published_page(app::AppState& state, std::string_view id) {
  if (!page_id_ok(id)) return fail("id");
  TRY(progress_call(state, "DELETE", "/api/v1/progress/" + std::string(id)));
  return ok();
}

std::string tidy_line(std::string_view text) {
  std::u32string chars = utf8_decode(text);
  for (char32_t& c : chars)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) c = U' ';
  std::u32string out;
  bool gap = false;
  for (char32_t c : chars) {
    if (is_unicode_space(c)) {
      // A gap is noted only after some text and written only before more, which drops blanks at
      // both ends: "  a\t\nb " becomes "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  // Counts code points, not bytes, so the cut cannot split a UTF-8 sequence.
  if (out.size() > 80) out.resize(80);
  return utf8_encode(out);
}

}  // namespace molvane::rooms
