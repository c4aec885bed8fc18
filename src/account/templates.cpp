// Team templates: a project's team published on the account server behind a link, read back from
// the link by anyone, and made into a new project here.
#include <filesystem>
#include <system_error>

#include "account/account.hpp"
#include "account/copies.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "files/sync.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "server/fields.hpp"

namespace molvane::account {

using server::field;
using server::text_field;

namespace {

namespace fs = std::filesystem;
using app::AppState;
using app::Args;
using app::Mode;

// Counts entries of the incoming list, not the members kept: of 25 entries with 3 nameless ones
// among the first 20, 17 members remain and the last 5 are never looked at.
constexpr size_t max_template_members = 20;

// The text is made valid UTF-8 before the cut, so the cut works on well-formed characters.
std::string cut(const Json& doc, std::string_view key, size_t max) {
  return cut_chars(to_valid_utf8(text_field(doc, key)), max);
}

// Covers 0x00 to 0x1f, DEL, and 0x80 to 0x9f. Some blanks, such as a tab, fall in these ranges
// too, so member_name has to ask about blanks first; otherwise "a<tab>b" would close up to "ab"
// instead of becoming "a_b".
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Blanks become "_" one for one; control characters that are not blanks go. Member names end up
// in prompts, logs and file names.
std::string member_name(std::string_view text) {
  // Nothing is trimmed or merged: two spaces give "__". The result has at most as many characters
  // as the input, so a length cut made beforehand still holds.
  std::string out;
  for (char32_t c : utf8_decode(text)) {
    if (is_unicode_space(c))
      out += '_';
    else if (!is_control(c))
      utf8_append(out, c);
  }
  return out;
}

// Accepts "#" and six hex digits, in either case. "#abc", "red" and values that are not strings
// fail, and template_member then uses its default colour.
bool is_colour(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < s.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Reduces a failed account call to its message, the form in which these commands report errors.
Result<Json> shown(ApiResult r) {
  if (!r) return fail(r.error().message);
  return std::move(*r);
}

// Finds the project by id, turns it into a template and posts that with the title in a signed
// call.
Result<Json> share_team(AppState& state, const Args& args) {
  const std::string id = TRY(args.text("team"));
  const std::string title = TRY(args.text("title"));
  Json body;
  {
    // The lock covers the search and the copy into body, since team points into the locked
    // settings. The network call comes after the block, so a slow server does not hold up others
    // who need the settings.
    auto cfg = facts_of(state).config.lock();
    const config::Team* team = nullptr;
    for (const auto& t : cfg->teams)
      if (t.id == id) {
        team = &t;
        break;
      }
    if (!team) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    body = team_template(*team);
  }
  return shown(account_call_signed(state, "POST", "/api/v1/shares", Json{{"title", title}, {"body", std::move(body)}}));
}

Result<Json> share_list(AppState& state, const Args&) {
  Json answer = TRY(shown(account_call_signed(state, "GET", "/api/v1/shares")));
  return field(answer, "shares");
}

// Takes a bare code or a whole link. Passing it through template_code means that just letters,
// digits, "-" and "_" reach the request path.
Result<Json> share_delete(AppState& state, const Args& args) {
  const std::string code = TRY(template_code(TRY(args.text("code"))));
  TRY(shown(account_call_signed(state, "DELETE", "/api/v1/shares/" + code)));
  return Json(nullptr);
}

Result<Json> share_fetch(AppState& state, const Args& args) {
  const std::string code = TRY(template_code(TRY(args.text("link"))));
  Json share =
      TRY(shown(account_call(state, "GET", "/api/v1/shares/" + code + "?count=1", std::nullopt, std::nullopt)));
  // The published body is rebuilt field by field, so unknown keys are dropped and the rest is cut
  // to its limits before the caller sees it.
  Json cleaned = template_to_document(field(share, "body"));
  // Also the outcome when the body has no member list, or when each entry looked at lost its name
  // in the cleaning.
  if (cleaned["agents"].empty()) return fail(tr("แม่แบบนี้ไม่มีสมาชิกในทีม", "This template has no team members"));
  return Json{
      {"title", cut(share, "title", 120)}, {"author", cut(share, "author", 80)}, {"template", std::move(cleaned)}};
}

// Makes the folder, builds the project from the template inside the settings, saves them and
// returns the new team. The name is checked before anything is created on disk.
Result<Json> team_from_template(AppState& state, const Args& args) {
  const Json value = TRY(args.json("template"));
  const std::string name = trim_unicode(TRY(args.text("name")));
  const std::string folder = TRY(args.text("folder"));
  if (name.empty()) return fail(tr("ต้องตั้งชื่อโปรเจกต์", "The project needs a name"));
  std::error_code ec;
  // A folder that already exists is no error here. It has to be made before the path is resolved,
  // as a canonical path needs something that exists.
  fs::create_directories(fs::path(folder), ec);
  if (ec) return fail(tr("สร้างโฟลเดอร์ไม่ได้:", "Could not create the folder:") + " " + ec.message());
  auto resolved = canonical_text(fs::path(folder));
  if (!resolved) return fail(tr("ไม่พบโฟลเดอร์ที่เลือก", "The selected folder was not found"));
  // The template comes in as an argument, so it is cleaned here even if share_fetch produced it.
  // Cleaning twice does no harm: limits and names that already fit stay as they are.
  Json doc = template_to_document(value);
  doc["name"] = name;
  // The boss is found by name, and a member's name lost its blanks and control characters.
  doc["boss"] = member_name(doc["boss"].get<std::string>());
  config::Team made;
  {
    auto cfg = facts_of(state).config.lock();
    auto r = files::project_from_document(*cfg, doc, *resolved);
    if (!r) return fail(r.error());
    made = std::move(r->team);
  }
  // Reached after the project was built and the lock released; a failed build has returned by
  // then, so it triggers no save.
  app::persist_config(state);
  return config::team_to_json(made);
}

}  // namespace

// Ids are left out, as they mean nothing in another installation; the boss is therefore written as
// a name, or null when no member has the boss's id.
Json team_template(const config::Team& team) {
  Json boss = nullptr;
  for (const auto& a : team.agents)
    if (a.id == team.boss_id) {
      boss = a.name;
      break;
    }
  Json agents = Json::array();
  for (const auto& a : team.agents)
    agents.push_back(Json{{"name", a.name},
                          {"role", a.role},
                          {"provider", std::string(config::provider_word(a.provider))},
                          {"model", a.model},
                          {"effort", a.effort},
                          {"color", a.color}});
  return Json{{"molvane_template", 1},     {"boss", std::move(boss)}, {"cc_mode", team.cc_mode},
              {"max_hops", team.max_hops}, {"rules", team.rules},     {"agents", std::move(agents)}};
}

// Gives a complete member for any input: an unknown provider becomes "claude" and a bad colour the
// default. An entry without a usable name comes back with an empty one, which template_to_document
// uses to drop it.
Json template_member(const Json& value) {
  const std::string provider = text_field(value, "provider");
  auto word = parse_ai(provider);
  const Json& colour = field(value, "color");
  return Json{{"name", member_name(cut(value, "name", 60))},
              {"role", cut(value, "role", 20000)},
              {"provider", word ? *word : std::string("claude")},
              {"model", cut(value, "model", 80)},
              {"effort", cut(value, "effort", 20)},
              {"color", is_colour(colour) ? colour.get<std::string>() : std::string("#7c8cff")}};
}

Json template_to_document(const Json& value) {
  const std::string mode = text_field(value, "cc_mode");
  // Stands for a missing, negative or fractional value. Otherwise the number is held between 1 and
  // 100: 0 gives 1, 7 stays 7 and 250 gives 100.
  uint64_t hops = 12;
  if (const Json& h = field(value, "max_hops");
      h.is_number_unsigned() || (h.is_number_integer() && h.get<int64_t>() >= 0)) {
    const uint64_t n = h.get<uint64_t>();
    hops = n == 0 ? 1 : n < 100 ? n : 100;
  }
  Json agents = Json::array();
  if (const Json& list = field(value, "agents"); list.is_array())
    for (size_t i = 0; i < list.size() && i < max_template_members; ++i) {
      Json m = template_member(list[i]);
      if (!m["name"].get_ref<const std::string&>().empty()) agents.push_back(std::move(m));
    }
  // Cut at the same 60 characters as the members' names, so a long name still matches its member
  // once team_from_template has cleaned it the same way.
  return Json{{"boss", cut(value, "boss", 60)},
              {"cc_mode", mode == "passive" || mode == "wake" || mode == "off" ? mode : std::string("passive")},
              {"max_hops", hops},
              {"rules", cut(value, "rules", 20000)},
              {"agents", std::move(agents)}};
}

// Reads the code out of a link or takes it bare. "share/AbC-123/?x=1" loses its query, then the
// closing slash, then everything up to the last slash, which leaves "AbC-123".
Result<std::string> template_code(std::string_view link) {
  std::string text = trim_unicode(link);
  // The query and fragment go first, because they may hold slashes that would mislead the search
  // for the last path part.
  if (size_t cut_at = text.find_first_of("?#"); cut_at != std::string::npos) text.resize(cut_at);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (size_t slash = text.rfind('/'); slash != std::string::npos) text = text.substr(slash + 1);
  constexpr std::string_view code_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  if (text.size() < 6 || text.size() > 40 || text.find_first_not_of(code_chars) != std::string::npos)
    return fail(tr("ลิงก์แม่แบบไม่ถูกต้อง", "Invalid template link"));
  return text;
}

// The argument names in each row are the keys its function reads from args, so a rename has to be
// made in both places.
std::vector<app::CommandRow> template_command_rows() {
  return {
      {"share_team", Mode::outside, {"team", "title"}, share_team},
      {"share_list", Mode::outside, {}, share_list},
      {"share_delete", Mode::outside, {"code"}, share_delete},
      {"share_fetch", Mode::outside, {"link"}, share_fetch},
      {"team_from_template", Mode::immediate, {"template", "name", "folder"}, team_from_template},
  };
}

}  // namespace molvane::account
