/*
 * Lets a project's boss change its team, settings or folder, or start another project, once the
 * owner has approved. serve_manage takes a copy of the teams, and a read function checks the
 * request against that copy and turns it into a TeamChange. describe_change makes the approval
 * card from it, and ask_approval waits for the owner with no config lock held. Because the config
 * may change during that wait, the apply functions check the same conditions again under the lock
 * before they write. Saving, announcing and the calls into the runner follow after the lock is
 * released.
 */
#include "coord/manage.hpp"

#include <variant>

#include "agents/backend.hpp"
#include "app/project.hpp"
#include "app/state.hpp"
#include "bridge/tool_paths.hpp"
#include "config/permission.hpp"
#include "coord/folders.hpp"
#include "coord/goal.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"
#include "runner/approvals.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"
#include "runner/state.hpp"
#include "runner/status.hpp"
#include "runner/stop.hpp"
#include "runner/workspace.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;
using config::Provider;

namespace {

// Holds for adding to a team as well as for the member list of a new project.
constexpr size_t max_members = 12;
// Nine colours; the fallbacks below index it modulo 9, so that number must follow the length of
// this list.
constexpr std::string_view palette[] = {"#ff4fa3", "#4fb3ff", "#38e0c8", "#b7f04a", "#ffb347",
                                        "#b48bff", "#ff6b6b", "#7c8cff", "#f5e663"};
// The list apply_members walks to learn which providers are parked; one left out here would be
// treated as not parked.
constexpr Provider providers[] = {Provider::claude, Provider::codex, Provider::gemini, Provider::opencode,
                                  Provider::acp};

struct AddMember {
  std::string name, role, model, effort;
  Provider provider = Provider::claude;
};
// Holds the member's id, not the name, so a rename during the approval wait cannot make the change
// hit someone else. An unset field means "leave as it is".
struct UpdateMember {
  std::string id;
  std::optional<std::string> name, role, model, effort;
  std::optional<Provider> provider;
};
struct RemoveMember {
  std::string id;
};
// An unset field is left alone, while an empty brief or rules text is a real change that clears
// the old one.
struct UpdateProject {
  std::optional<std::string> brief, rules;
  std::optional<bool> work_until_done;
  std::optional<uint32_t> max_rounds;
};
// A member of a project not yet made. It has no id: apply_new_project gives one after approval.
struct PlannedMember {
  std::string name, role, model, effort, permission, color;
  Provider provider = Provider::claude;
};
struct NewProject {
  std::string name;
  fs::path folder;
  std::vector<PlannedMember> members;
  // Index into members. It stays 0, the first member, unless a boss is named or the copied team's
  // boss is found.
  size_t boss = 0;
  std::string rules, brief, first_task;
  // True when the members come from the calling project; it also decides whether that project's
  // rules are taken over, and the card mentions it.
  bool copied = false;
};
// The folder is already checked and resolved; name is set only when the project is also to be
// renamed.
struct MoveProject {
  fs::path folder;
  std::optional<std::string> name;
};
using TeamChange = std::variant<AddMember, UpdateMember, RemoveMember, UpdateProject, NewProject, MoveProject>;

// The refusal when a check that passed before the approval no longer holds under the lock.
std::string team_changed() {
  return tr("ทีมเปลี่ยนไประหว่างรออนุญาต ลองใหม่อีกครั้ง", "The team changed while waiting for approval. Try again.");
}
std::string project_changed() {
  return tr("โปรเจกต์เปลี่ยนไประหว่างรออนุญาต ลองใหม่อีกครั้ง", "The project changed while waiting for approval. Try again.");
}
std::string not_found() { return tr("ไม่พบโปรเจกต์", "Project not found"); }
std::string bad_effort() {
  return tr("effort ต้องเป็น low, medium, high, xhigh หรือ max", "effort must be low, medium, high, xhigh or max");
}

// A text argument: only a JSON string counts; trimmed and cut.
std::optional<std::string> arg_text(const Json& body, const char* key, size_t limit) {
  // A missing key and a wrong type both give nothing, so callers cannot tell a number from an
  // absent argument.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  // Trimmed first, then cut, so leading spaces do not use up the limit. A text of only spaces
  // becomes an empty string, which is not the same as nothing.
  return cut_chars(trim_unicode(body[key].get<std::string>()), limit);
}
std::string arg_or_empty(const Json& body, const char* key, size_t limit) {
  return arg_text(body, key, limit).value_or("");
}

std::optional<Provider> read_provider(const Json& body) {
  auto text = arg_text(body, "provider", 80);
  // No text and an unknown word both give nothing: adding a member then falls back to claude, and
  // updating leaves the provider as it is.
  if (!text) return std::nullopt;
  auto word = parse_ai(*text);
  return word ? config::provider_from_word(*word) : std::nullopt;
}

// With boss_too false the name "boss" is free, which is how the members of a new project are
// checked; "all", "you" and "owner" are refused either way.
bool reserved_name(std::string_view name, bool boss_too) {
  std::string lower = ascii_lower(name);
  return lower == "all" || lower == "you" || lower == "owner" || (boss_too && lower == "boss");
}

// leave_out is the id of the member being renamed, so changing "Ann" to "ann" does not clash with
// itself.
bool name_taken(const config::Team& team, std::string_view name, std::string_view leave_out = {}) {
  if (reserved_name(name, true)) return true;
  std::string lower = ascii_lower(name);
  for (const auto& a : team.agents)
    if (a.id != leave_out && ascii_lower(a.name) == lower) return true;
  return false;
}

// The first member whose name matches ignoring ASCII case, or whose id matches exactly.
const config::Agent* find_member_id(const config::Team& team, const std::string& text) {
  std::string lower = ascii_lower(text);
  // Goes in team order and tests name and id together, so an earlier member's name comes before a
  // later member's id.
  for (const auto& a : team.agents)
    if (ascii_lower(a.name) == lower || a.id == text) return &a;
  return nullptr;
}

std::string free_colour(const config::Team& team) {
  // Takes the first colour nobody uses, ignoring case, so "#FF4FA3" and "#ff4fa3" count as the
  // same.
  for (auto c : palette) {
    bool used = std::any_of(team.agents.begin(), team.agents.end(),
                            [&](const config::Agent& a) { return ascii_lower(a.color) == ascii_lower(c); });
    if (!used) return std::string(c);
  }
  // With all nine colours used, the team's size picks one: ten members give 10 % 9 = 1, the second
  // colour.
  return std::string(palette[team.agents.size() % 9]);
}

// Projects and members go into one set, so a new id is checked against both kinds.
std::set<std::string> ids_in_use(const std::vector<config::Team>& teams) {
  std::set<std::string> ids;
  for (const auto& t : teams) {
    ids.insert(t.id);
    for (const auto& a : t.agents) ids.insert(a.id);
  }
  return ids;
}

bool is_boss_or_open(const config::Team& team, const std::string& agent) {
  return config::may_act_as_boss(team, agent);
}

// ---- validation ---------------------------------------------------------------------------------

Result<TeamChange> read_add(const config::Team& team, const Json& body) {
  // Refuses from 12 members on: with 11 there is room for one more. apply_members repeats the
  // test, since the team may fill up during the wait.
  if (team.agents.size() > max_members - 1)
    return fail(tr("ทีมมีสมาชิกครบจำนวนสูงสุดแล้ว", "The team already has the maximum number of members"));
  AddMember add;
  add.name = clean_member_name(json_str(body, "name"));
  // Whatever json_str made of a missing or non-string name is thrown away; only a JSON string
  // counts as a name.
  if (!body.contains("name") || !body["name"].is_string()) add.name.clear();
  if (add.name.empty()) return fail(tr("ต้องระบุชื่อสมาชิก (name)", "Give the member a name (name)"));
  if (name_taken(team, add.name))
    return fail(tr("ชื่อนี้ถูกใช้แล้วหรือเป็นชื่อสงวน เลือกชื่ออื่น", "That name is already in use or reserved. Choose another."));
  add.role = arg_or_empty(body, "role", 20000);
  if (add.role.empty()) return fail(tr("ต้องระบุหน้าที่ของสมาชิก (role)", "Say what the member's role is (role)"));
  add.effort = arg_or_empty(body, "effort", 20);
  // Empty passes: effort is optional and stays empty when not given.
  if (!valid_effort(add.effort)) return fail(bad_effort());
  add.provider = read_provider(body).value_or(Provider::claude);
  add.model = arg_or_empty(body, "model", 80);
  return add;
}

Result<TeamChange> read_update(const config::Team& team, const Json& body) {
  const config::Agent* member = body.contains("member") && body["member"].is_string()
                                    ? find_member_id(team, body["member"].get<std::string>())
                                    : nullptr;
  if (!member) return fail(tr("ไม่พบสมาชิกชื่อนี้", "No member with that name"));
  UpdateMember up;
  // From here on the change refers to the member by id only.
  up.id = member->id;
  if (body.contains("name") && body["name"].is_string()) {
    std::string name = clean_member_name(body["name"].get<std::string>());
    // A name that cleans down to nothing is treated as not given instead of being an error.
    if (!name.empty()) {
      if (name_taken(team, name, member->id))
        return fail(tr("ชื่อนี้ถูกใช้แล้วหรือเป็นชื่อสงวน เลือกชื่ออื่น", "That name is already in use or reserved. Choose another."));
      // The runner may also refuse a rename for its own reasons; its text goes back to the caller
      // unchanged.
      if (auto refused = runner::rename_refusal(*member, name)) return fail(*refused);
      up.name = name;
    }
  }
  if (body.contains("effort") && body["effort"].is_string()) {
    std::string effort = trim_unicode(body["effort"].get<std::string>());
    if (!valid_effort(effort)) return fail(bad_effort());
    up.effort = effort;
  }
  // An empty role is ignored, since a member needs one. An empty model, by contrast, is kept below
  // and clears the model.
  if (auto role = arg_text(body, "role", 20000); role && !role->empty()) up.role = *role;
  up.provider = read_provider(body);
  up.model = arg_text(body, "model", 80);
  // Catches a request whose values were all ignored, for instance one with only an unknown
  // provider or an empty role, so the owner is not asked about nothing.
  if (!up.name && !up.role && !up.provider && !up.model && !up.effort)
    return fail(tr("ไม่ได้ระบุว่าจะแก้อะไร (name, role, provider, model หรือ effort)",
                   "Nothing to change was given (name, role, provider, model or effort)"));
  return up;
}

Result<TeamChange> read_remove(const config::Team& team, const Json& body) {
  const config::Agent* member = body.contains("member") && body["member"].is_string()
                                    ? find_member_id(team, body["member"].get<std::string>())
                                    : nullptr;
  if (!member) return fail(tr("ไม่พบสมาชิกชื่อนี้", "No member with that name"));
  // Without this the project's boss_id would point at nobody. apply_members checks it again, as
  // the boss may change during the wait.
  if (member->id == team.boss_id) return fail(tr("ลบ boss ไม่ได้", "The boss cannot be removed"));
  if (member->isolated)
    return fail(tr("สมาชิกนี้มีพื้นที่งานแยก ให้เจ้าของรวมงานและปิดพื้นที่งานแยกที่หน้า Git ก่อน",
                   "This member has a separate workspace. The owner must merge its work and turn the separate "
                   "workspace off on the Git page first."));
  return RemoveMember{member->id};
}

Result<TeamChange> read_update_project(const Json& body) {
  UpdateProject up;
  // Empty text is kept as a value here, so "brief": "" clears the brief.
  up.brief = arg_text(body, "brief", 20000);
  up.rules = arg_text(body, "rules", 20000);
  if (body.contains("work_until_done") && body["work_until_done"].is_boolean())
    up.work_until_done = body["work_until_done"].get<bool>();
  // Only whole numbers count; 5.0 is a float in JSON terms and is ignored.
  if (body.contains("max_rounds") && body["max_rounds"].is_number_integer() && !body["max_rounds"].is_number_float()) {
    // Large unsigned values are cut to 1000 before the cast, because a value above the int64 range
    // would turn negative and be dropped as such.
    int64_t n = body["max_rounds"].is_number_unsigned()
                    ? static_cast<int64_t>(std::min<uint64_t>(body["max_rounds"].get<uint64_t>(), 1000))
                    : body["max_rounds"].get<int64_t>();
    // Negative numbers are ignored, the rest is brought into 1 to 200: 0 becomes 1, and 5000 is
    // first cut to 1000 and then to 200.
    if (n >= 0) up.max_rounds = static_cast<uint32_t>(std::clamp<int64_t>(n, 1, 200));
  }
  if (!up.brief && !up.rules && !up.work_until_done && !up.max_rounds)
    return fail(tr("ไม่ได้ระบุว่าจะแก้อะไร (brief, rules, work_until_done หรือ max_rounds)",
                   "Nothing to change was given (brief, rules, work_until_done or max_rounds)"));
  return up;
}

// Compares trimmed names without ASCII case, so "Shop " and "shop" clash. leave_out lets a project
// keep its own name while it moves.
bool same_project_name(const std::vector<config::Team>& teams, const std::string& name,
                       std::string_view leave_out = {}) {
  std::string lower = ascii_lower(trim_unicode(name));
  return std::any_of(teams.begin(), teams.end(), [&](const config::Team& t) {
    return t.id != leave_out && ascii_lower(trim_unicode(t.name)) == lower;
  });
}

// Builds the whole plan up front, from the given members or, without any, from a copy of the
// calling team. The plan always has at least one member, which apply_new_project relies on when it
// looks up the boss.
Result<TeamChange> read_new_project(const config::Team& team, const std::vector<config::Team>& teams, const Json& body,
                                    const std::string& home, const fs::path& data_dir) {
  NewProject np;
  np.name = arg_or_empty(body, "project", 80);
  // "project" is read first and "name" is only the fallback.
  if (np.name.empty()) np.name = arg_or_empty(body, "name", 80);
  if (np.name.empty()) return fail(tr("ต้องระบุชื่อโปรเจกต์ (project)", "Give the project a name (project)"));
  if (same_project_name(teams, np.name))
    return fail(tr("มีโปรเจกต์ชื่อนี้อยู่แล้ว เลือกชื่ออื่น", "A project with that name already exists. Choose another name."));
  std::string folder = arg_or_empty(body, "folder", 1000);
  // Without a folder the project goes under Molvane in the home folder, named after the project,
  // or "project" when no usable folder name is left.
  if (folder.empty()) {
    std::string safe = safe_folder_name(np.name);
    folder = path_text(fs::path(home) / "Molvane" / (safe.empty() ? std::string("project") : safe));
  }
  // The checked path replaces the given text; a refusal returns from here with the checker's own
  // message.
  np.folder = TRY(check_new_project_folder(folder, home, data_dir, teams));
  // An empty members list counts as none given, so the calling team is copied.
  const Json* given =
      body.contains("members") && body["members"].is_array() && !body["members"].empty() ? &body["members"] : nullptr;
  if (given) {
    if (given->size() > max_members) return fail(tr("สมาชิกมากเกินจำนวนสูงสุดของทีม", "More members than a team can have"));
    for (const auto& m : *given) {
      PlannedMember p;
      p.name = m.is_object() && m.contains("name") && m["name"].is_string()
                   ? clean_member_name(m["name"].get<std::string>())
                   : std::string();
      if (p.name.empty())
        return fail(tr("สมาชิกทุกคนต้องมีชื่อ (members[].name)", "Every member needs a name (members[].name)"));
      // Only compares with the members planned so far; since each one is tested as it is added, no
      // two in the list can share a name.
      bool repeated = std::any_of(np.members.begin(), np.members.end(),
                                  [&](const PlannedMember& e) { return ascii_lower(e.name) == ascii_lower(p.name); });
      if (reserved_name(p.name, false) || repeated)
        return fail(
            replace_all(tr("ชื่อสมาชิก “{name}” ซ้ำหรือเป็นชื่อสงวน", "The member name “{name}” is repeated or reserved"),
                        "{name}", p.name));
      p.role = arg_or_empty(m, "role", 20000);
      if (p.role.empty())
        return fail(tr("สมาชิกทุกคนต้องมีหน้าที่ (members[].role)", "Every member needs a role (members[].role)"));
      p.effort = arg_or_empty(m, "effort", 20);
      if (!valid_effort(p.effort)) return fail(bad_effort());
      p.provider = read_provider(m).value_or(Provider::claude);
      // Callers cannot choose a permission: each new member gets its provider's default.
      p.permission = config::default_permission(p.provider);
      p.model = arg_or_empty(m, "model", 80);
      // By position: the first nine members get different colours, and the tenth starts over with
      // the first.
      p.color = std::string(palette[np.members.size() % 9]);
      np.members.push_back(std::move(p));
    }
    // Cleaned the same way as the members' names, so "Ann Lee" finds the member stored as
    // "Ann_Lee".
    std::string boss = clean_member_name(json_str(body, "boss"));
    if (!boss.empty()) {
      auto it = std::find_if(np.members.begin(), np.members.end(),
                             [&](const PlannedMember& p) { return ascii_lower(p.name) == ascii_lower(boss); });
      if (it == np.members.end())
        return fail(tr("boss ต้องเป็นชื่อหนึ่งใน members", "boss must be one of the members' names"));
      np.boss = static_cast<size_t>(it - np.members.begin());
    }
  } else {
    if (team.agents.empty())
      return fail(tr("โปรเจกต์ใหม่ต้องมีสมาชิกอย่างน้อยหนึ่งคน (members)", "A new project needs at least one member (members)"));
    np.copied = true;
    for (const auto& a : team.agents) {
      PlannedMember p{a.name, a.role, a.model, a.effort, a.permission, a.color, a.provider};
      if (p.color.empty()) p.color = std::string(palette[np.members.size() % 9]);
      // A broad permission given in the calling project is not carried over; the copy falls back
      // to the provider's default.
      if (p.permission.empty() || config::is_broad_permission(p.permission))
        p.permission = config::default_permission(p.provider);
      // The size before push_back is the index this member is about to get.
      if (a.id == team.boss_id) np.boss = np.members.size();
      np.members.push_back(std::move(p));
    }
  }
  // Rules in the request win even when empty, so "rules": "" gives a copied team no rules; only a
  // missing argument takes over the project's.
  if (auto rules = arg_text(body, "rules", 20000))
    np.rules = *rules;
  else if (np.copied)
    np.rules = team.rules;
  np.brief = arg_or_empty(body, "brief", 20000);
  np.first_task = arg_or_empty(body, "first_task", 20000);
  return np;
}

std::optional<std::string> members_at_work(app::AppState& state, const config::Team& team, const std::string& caller) {
  std::vector<std::string> names;
  // The caller is left out: it is running right now by making this very request, and would
  // otherwise block each move.
  for (const auto& a : team.agents)
    if (a.id != caller && runner::member_running(state, team.id, a.id)) names.push_back(a.name);
  if (names.empty()) return std::nullopt;
  return replace_all(
      tr("{names} กำลังทำงานอยู่ในโฟลเดอร์เดิม รอให้จบรอบก่อนแล้วค่อยย้าย",
         "{names} are working in the current folder right now. Wait until their turn ends, then move it."),
      "{names}", join(names, ", "));
}

Result<TeamChange> prepare_move(const std::vector<config::Team>& teams, const config::Team& team, const Json& body,
                                const std::string& home, const fs::path& data_dir) {
  std::string folder = arg_or_empty(body, "folder", 1000);
  if (folder.empty()) return fail(tr("ต้องระบุโฟลเดอร์ใหม่ (folder)", "Give the new folder (folder)"));
  MoveProject mv;
  // Resolved before the comparisons below, which work on paths and not on the text as typed.
  mv.folder = TRY(check_project_folder(folder, home, data_dir));
  // The current folder is resolved too, so a different spelling of the same place is recognised.
  if (!trim_unicode(team.cwd).empty() && bridge::resolve_path(trim_unicode(team.cwd)) == mv.folder)
    return fail(tr("โปรเจกต์นี้ทำงานในโฟลเดอร์นั้นอยู่แล้ว", "This project already works in that folder"));
  // Leaves this project out, so only another project's folder is a clash.
  if (const config::Team* other = find_team_by_folder(teams, mv.folder, team.id))
    return fail(replace_all(tr("โฟลเดอร์นี้เป็นของโปรเจกต์ “{name}” อยู่แล้ว ให้เจ้าของเปิดโปรเจกต์นั้นแทน",
                               "That folder is already the folder of the project “{name}”: the owner can open that "
                               "project instead"),
                            "{name}", other->name));
  // One isolated member is enough to stop the move; apply_move tests this again under the lock.
  if (std::any_of(team.agents.begin(), team.agents.end(), [](const config::Agent& a) { return a.isolated; }))
    return fail(tr("มีสมาชิกที่ใช้พื้นที่งานแยก ให้เจ้าของรวมงานและปิดพื้นที่งานแยกที่หน้า Git ก่อนย้ายโปรเจกต์",
                   "A member has a separate workspace. The owner must merge its work and turn the separate workspace "
                   "off on the Git page before the project moves."));
  std::string name = arg_or_empty(body, "project", 80);
  // Giving the present name is no rename. Changing only its case is one, and passes because this
  // project is left out of the clash test: "blog" can become "Blog".
  if (!name.empty() && name != trim_unicode(team.name)) {
    if (same_project_name(teams, name, team.id))
      return fail(tr("มีโปรเจกต์ชื่อนี้อยู่แล้ว เลือกชื่ออื่น", "A project with that name already exists. Choose another name."));
    mv.name = name;
  }
  return mv;
}

// ---- the approval card --------------------------------------------------------------------------

std::string member_line(const PlannedMember& p, bool boss) {
  std::string line = p.name + " (" + std::string(agents::backend_for(p.provider).card_name());
  if (!p.model.empty()) line += " · " + p.model;
  if (!p.effort.empty()) line += " · " + p.effort;
  if (boss) line += " · boss";
  // Only the role's first line goes on the card. Without a line break find returns npos and substr
  // takes the whole text.
  std::string role = p.role.substr(0, p.role.find('\n'));
  // For text with Windows line ends, a carriage return is left over after the cut at the line
  // feed.
  if (role.ends_with('\r')) role.pop_back();
  return line + "): " + cut_chars(role, 120);
}

// Builds what the owner decides on, out of the same TeamChange that is applied later. Optional
// fields are added only when set, so the card shows just what would change.
Json describe_change(const TeamChange& change, const config::Team& team) {
  Json card = Json::object();
  // team is the copy the request was checked against, so the names are those from before the
  // approval.
  auto name_of = [&](const std::string& id) {
    const config::Agent* a = config::find_member(team.agents, id);
    return a ? a->name : std::string();
  };
  if (auto* c = std::get_if<AddMember>(&change)) {
    card = Json{{"action", "add_member"},
                {"name", c->name},
                {"ai", std::string(agents::backend_for(c->provider).card_name())},
                {"model", c->model},
                {"effort", c->effort},
                {"role", c->role}};
  } else if (auto* c = std::get_if<UpdateMember>(&change)) {
    card = Json{{"action", "update_member"}, {"member", name_of(c->id)}};
    if (c->name) card["new_name"] = *c->name;
    if (c->provider) card["ai"] = std::string(agents::backend_for(*c->provider).card_name());
    if (c->model) card["model"] = *c->model;
    if (c->effort) card["effort"] = *c->effort;
    if (c->role) card["role"] = *c->role;
  } else if (auto* c = std::get_if<RemoveMember>(&change)) {
    card = Json{{"action", "remove_member"}, {"member", name_of(c->id)}};
  } else if (auto* c = std::get_if<UpdateProject>(&change)) {
    card = Json{{"action", "update_project"}};
    if (c->work_until_done) card["work_until_done"] = *c->work_until_done;
    if (c->max_rounds) card["max_rounds"] = *c->max_rounds;
    if (c->brief) card["brief"] = *c->brief;
    if (c->rules) card["rules"] = *c->rules;
  } else if (auto* c = std::get_if<NewProject>(&change)) {
    std::vector<std::string> lines;
    // One line per member in plan order, with the boss marked by index.
    for (size_t i = 0; i < c->members.size(); ++i) lines.push_back(member_line(c->members[i], i == c->boss));
    card = Json{{"action", "new_project"},
                {"project", c->name},
                {"folder", path_text(c->folder)},
                {"folder_state", folder_status(c->folder)},
                {"members", join(lines, "\n")}};
    if (c->copied)
      card["members_from"] =
          tr("คัดลอกจากทีมของโปรเจกต์นี้ (บทสนทนาเริ่มใหม่)", "copied from this project's team (new conversations)");
    if (!c->brief.empty()) card["brief"] = c->brief;
    if (!c->rules.empty()) card["rules"] = c->rules;
    if (!c->first_task.empty()) card["first_task"] = c->first_task;
  } else if (auto* c = std::get_if<MoveProject>(&change)) {
    // Shows the old folder next to the new one. what_changes lists the side effects, which the
    // request itself does not mention.
    card = Json{{"action", "move_project"},
                {"from", team.cwd},
                {"folder", path_text(c->folder)},
                {"folder_state", folder_status(c->folder)}};
    if (c->name) card["project"] = *c->name;
    card["what_changes"] = tr(
        "สมาชิกทุกคนเริ่มบทสนทนาใหม่ในโฟลเดอร์ใหม่พร้อมสรุปงานเดิม · คำสั่งรันโปรเจกต์ ที่อยู่ Preview และคำสั่งตรวจของโฟลเดอร์เดิมถูกล้าง · "
        "ไฟล์ในโฟลเดอร์เดิมไม่ถูกแตะ",
        "every member starts a new conversation in the new folder, with a brief of the work so far · the old "
        "folder's run command, preview address and checks are cleared · nothing in the old folder is touched");
  }
  return card;
}

// ---- applying -----------------------------------------------------------------------------------

struct Applied {
  std::string line;
  std::optional<std::string> removed;   // member id
  std::optional<std::string> switched;  // member id
};

// Saves first and announces second, so whoever reacts to the announcement comes after the save.
void after_save(app::AppState& state) {
  app::persist_config(state);
  app::announce(state, app::SettingsChanged{});
}

Result<std::string> apply_members(app::AppState& state, const std::string& team_id, const std::string& caller,
                                  const TeamChange& change, const std::string& action) {
  // Collected before the config lock is taken, so the runner is not asked while the lock is held.
  std::vector<Provider> parked;
  for (Provider p : providers)
    if (runner::provider_parked(state, p)) parked.push_back(p);
  std::set<std::string> taken_ids = ids_in_use(facts_of(state).config.copy().teams);
  // Each branch makes its refusals before its first write, so a failure leaves the config as it
  // was.
  Result<Applied> applied = facts_of(state).config.with([&](config::Config& cfg) -> Result<Applied> {
    config::Team* team = config::find_team(cfg.teams, team_id);
    if (!team) return fail(not_found());
    // The caller may have lost the boss's place while the owner decided.
    if (!is_boss_or_open(*team, caller)) return fail(team_changed());
    Applied out;
    if (auto* c = std::get_if<AddMember>(&change)) {
      // Same limits as read_add: another member or the same name may have been added during the
      // wait.
      if (team->agents.size() > max_members - 1 || name_taken(*team, c->name)) return fail(team_changed());
      // Starts from the default member, so fields the request cannot set get their usual values.
      config::Agent a = config::default_agent();
      a.id = new_short_id(taken_ids);
      a.name = c->name;
      a.role = c->role;
      a.model = c->model;
      a.effort = c->effort;
      a.provider = c->provider;
      a.permission = config::default_permission(c->provider);
      // Picked here and not at validation, so a colour taken during the wait is seen as used.
      a.color = free_colour(*team);
      team->agents.push_back(std::move(a));
      out.line = tr("เพิ่มสมาชิกแล้ว:", "Member added:") + " " + c->name;
    } else if (auto* c = std::get_if<UpdateMember>(&change)) {
      config::Agent* a = config::find_member(team->agents, c->id);
      // The member is looked up by id again, and the new name is tested against the team as it is
      // now.
      if (!a || (c->name && name_taken(*team, *c->name, c->id))) return fail(team_changed());
      if (c->name) a->name = *c->name;
      if (c->role) a->role = *c->role;
      if (c->model) a->model = *c->model;
      if (c->effort) a->effort = *c->effort;
      // Asking for the provider the member already has is no switch, and resets nothing.
      if (c->provider && *c->provider != a->provider) {
        // Looks at the old provider: the member's settings are kept for a later return only when
        // that provider is parked.
        bool keep = std::find(parked.begin(), parked.end(), a->provider) != parked.end();
        config::switch_agent_provider(*a, *c->provider, keep ? config::KeepSettings::yes : config::KeepSettings::no);
        // Set again because switching may replace model and effort, and what the owner approved
        // has to win.
        if (c->model) a->model = *c->model;
        if (c->effort) a->effort = *c->effort;
        out.switched = a->id;
      }
      out.line = tr("แก้ไขสมาชิกแล้ว:", "Member updated:") + " " + a->name;
    } else if (auto* c = std::get_if<RemoveMember>(&change)) {
      auto it =
          std::find_if(team->agents.begin(), team->agents.end(), [&](const config::Agent& a) { return a.id == c->id; });
      // The boss's place or a separate workspace may have come to this member during the wait;
      // both still forbid the removal.
      if (it == team->agents.end() || it->id == team->boss_id || it->isolated) return fail(team_changed());
      // The name is read before erase, which leaves the iterator unusable.
      out.line = tr("ลบสมาชิกแล้ว:", "Member removed:") + " " + it->name;
      team->agents.erase(it);
      out.removed = c->id;
    } else if (auto* c = std::get_if<UpdateProject>(&change)) {
      if (c->brief) team->brief = *c->brief;
      if (c->rules) team->rules = *c->rules;
      // The request's work_until_done and max_rounds are kept in the config as autopilot and
      // autopilot_max.
      if (c->work_until_done) team->autopilot = *c->work_until_done;
      if (c->max_rounds) team->autopilot_max = *c->max_rounds;
      out.line = tr("แก้ไขการตั้งค่าโปรเจกต์แล้ว", "Project settings updated");
    }
    return out;
  });
  if (!applied) return fail(applied.error());
  // Waiting messages are dropped and a running turn is stopped once the member is out of the
  // config.
  if (applied->removed) {
    runner::clear_queue(state, team_id, *applied->removed);
    runner::stop_member(state, team_id, *applied->removed);
  }
  app::persist_config(state);
  if (applied->switched) runner::reset_member_model(state, team_id, *applied->switched);
  app::announce(state, app::SettingsChanged{});
  // Only a change to the autopilot settings clears the goal; a new brief or new rules leave it
  // alone.
  if (auto* c = std::get_if<UpdateProject>(&change); c && (c->work_until_done || c->max_rounds))
    clear_goal(state, team_id);
  runner::append_event(state, team_id, caller, "info", applied->line, Json{{"manage", action}});
  return applied->line + ". " + tr("มีผลตั้งแต่รอบถัดไปของสมาชิกแต่ละคน", "It takes effect from each member's next turn.");
}

// Ids and member records are prepared before the lock; under it the clashes are tested again, the
// folder is made and the project is added in one go. The first task is posted only after the
// project has been saved.
Result<std::string> apply_new_project(app::AppState& state, const std::string& team_id, const std::string& caller,
                                      const NewProject& np) {
  std::set<std::string> taken = ids_in_use(facts_of(state).config.copy().teams);
  std::vector<config::Agent> members;
  std::vector<std::string> names;
  for (const auto& p : np.members) {
    config::Agent a = config::default_agent();
    a.id = new_short_id(taken);
    // Each id goes into the set at once, so the next member and the project itself cannot get the
    // same one.
    taken.insert(a.id);
    a.name = p.name;
    a.role = p.role;
    a.model = p.model;
    a.effort = p.effort;
    a.permission = p.permission;
    a.color = p.color;
    a.provider = p.provider;
    names.push_back(p.name);
    members.push_back(std::move(a));
  }
  // Read before members is moved into the new project below, which leaves the vector without
  // usable content.
  std::string boss_id = members[np.boss].id;
  std::string boss_name = members[np.boss].name;
  std::string id = new_short_id(taken);
  std::string folder_text = path_text(np.folder);
  std::string from_name, caller_name;
  Result<void> made = facts_of(state).config.with([&](config::Config& cfg) -> Result<void> {
    // Another project may have taken the name or the folder while the owner was deciding.
    if (same_project_name(cfg.teams, np.name) || find_team_by_folder(cfg.teams, np.folder))
      return fail(tr("ระหว่างรออนุญาตมีโปรเจกต์ชื่อนี้หรือที่โฟลเดอร์นี้เกิดขึ้นแล้ว ลองใหม่อีกครั้ง",
                     "Meanwhile a project with that name or folder was made. Try again."));
    config::Team* calling = config::find_team(cfg.teams, team_id);
    if (!calling || !is_boss_or_open(*calling, caller)) return fail(team_changed());
    std::error_code ec;
    // An existing folder is no error. Making it before the project is added means a failure leaves
    // no project without a folder.
    fs::create_directories(np.folder, ec);
    if (ec) return fail(tr("สร้างโฟลเดอร์ไม่ได้", "Could not create the folder") + ": " + ec.message());
    // Copied now: the push_back below may move the teams in memory and leave calling dangling.
    from_name = calling->name;
    if (const config::Agent* me = config::find_member(calling->agents, caller)) caller_name = me->name;
    config::Team t = config::default_team();
    t.id = id;
    t.name = np.name;
    t.cwd = folder_text;
    t.boss_id = boss_id;
    t.rules = np.rules;
    t.brief = np.brief;
    t.agents = std::move(members);
    cfg.teams.push_back(std::move(t));
    return ok();
  });
  if (!made) return fail(made.error());
  after_save(state);
  // The new project's log opens with who set it up; the calling project gets its own entry further
  // down.
  runner::append_event(
      state, id, "", "info",
      replace_all(replace_all(tr("{boss} ของโปรเจกต์ “{from}” ตั้งโปรเจกต์นี้ให้ตามที่เจ้าของอนุญาต",
                                 "{boss} of the project “{from}” set this project up, as the owner approved"),
                              "{boss}", caller_name),
                  "{from}", from_name),
      Json{{"manage", "new_project"}});
  bool sent = !np.first_task.empty() && !boss_id.empty();
  if (sent) {
    // Posted as coming from "you", a name that members cannot have, and with a wake, so the boss
    // starts on it.
    runner::Inbox first = runner::new_inbox(state, "you", np.first_task, runner::Wake::yes);
    // Logged before posting, so the message can carry the record of its own log entry.
    first.record = runner::append_event(state, id, boss_id, "user", np.first_task,
                                        Json{{"to", boss_id}, {"attachments", Json::array()}});
    runner::post_message(state, id, boss_id, std::move(first));
  }
  std::string line =
      replace_all(replace_all(replace_all(tr("สร้างโปรเจกต์ “{name}” แล้ว ที่ {folder} · สมาชิก: {members}",
                                             "Project “{name}” created in {folder} · members: {members}"),
                                          "{name}", np.name),
                              "{folder}", folder_text),
                  "{members}", join(names, ", "));
  // Carries the new project's id, linking the calling project's log to it.
  runner::append_event(state, team_id, caller, "info", line, Json{{"manage", "new_project"}, {"project", id}});
  std::string tail =
      sent ? replace_all(tr("งานแรกส่งถึง {boss} ของโปรเจกต์ใหม่แล้ว ทีมนั้นทำงานแยกจากทีมนี้: ส่งข้อความหาสมาชิกของทีมนั้นไม่ได้ "
                            "เจ้าของเปิดดูได้จากรายการโปรเจกต์",
                            "The first task went to {boss}, the new project's boss. That team works apart from this "
                            "one: you cannot message its members; the owner opens it from the project list."),
                         "{boss}", boss_name)
           : tr("ทีมนั้นทำงานแยกจากทีมนี้: ส่งข้อความหาสมาชิกของทีมนั้นไม่ได้ เจ้าของเปิดและสั่งงานได้จากรายการโปรเจกต์",
                "That team works apart from this one: you cannot message its members; the owner opens it from the "
                "project list and gives it work.");
  return line + ". " + tail;
}

// Checks for running members, then repoints the project under the lock and blanks what belonged to
// the old folder. No file is copied or moved.
Result<std::string> apply_move(app::AppState& state, const std::string& team_id, const std::string& caller,
                               const MoveProject& mv) {
  auto copy = facts_of(state).config.with([&](config::Config& cfg) -> std::optional<config::Team> {
    const config::Team* t = config::find_team(cfg.teams, team_id);
    return t ? std::optional<config::Team>(*t) : std::nullopt;
  });
  if (!copy) return fail(project_changed());
  // Asked again because a member may have started a turn during the approval wait; it uses a copy,
  // so the config lock is not held.
  if (auto busy = members_at_work(state, *copy, caller)) return fail(*busy);
  std::string folder_text = path_text(mv.folder);
  std::string old_cwd;
  std::vector<std::string> reset;
  Result<void> moved = facts_of(state).config.with([&](config::Config& cfg) -> Result<void> {
    config::Team* t = config::find_team(cfg.teams, team_id);
    // Repeats the conditions from before the approval: the project still exists, nobody took the
    // folder, the caller may still act as boss and no member is isolated.
    if (!t || find_team_by_folder(cfg.teams, mv.folder, team_id) || !is_boss_or_open(*t, caller) ||
        std::any_of(t->agents.begin(), t->agents.end(), [](const config::Agent& a) { return a.isolated; }))
      return fail(project_changed());
    std::error_code ec;
    // Comes before the first write to the project, so a failure here leaves it in the old folder.
    fs::create_directories(mv.folder, ec);
    if (ec) return fail(tr("สร้างโฟลเดอร์ไม่ได้", "Could not create the folder") + ": " + ec.message());
    // Kept before it is overwritten; the members' folders below are compared with it, and the
    // closing message names it.
    old_cwd = t->cwd;
    t->cwd = folder_text;
    if (mv.name) t->name = *mv.name;
    t->run_cmd.clear();
    t->preview_url.clear();
    t->check_cmd.clear();
    t->deploy = config::Deploy{};
    // An empty old folder is not resolved; the loop then leaves the members' own folders alone.
    fs::path old_resolved = old_cwd.empty() ? fs::path() : bridge::resolve_path(old_cwd);
    // A member's own folder inside the old project folder is cleared, so the member uses the
    // project's again: with /w/shop as the old folder, /w/shop/api is cleared and /w/tools stays.
    for (auto& a : t->agents) {
      if (!old_cwd.empty() && !a.cwd.empty() && app::lies_inside(bridge::resolve_path(a.cwd), old_resolved))
        a.cwd.clear();
      // The caller is still in the middle of its turn, so its session is not touched here; the
      // others lose theirs and are noted for the context reset below.
      if (a.id != caller) {
        a.session_id.clear();
        a.session_account.clear();
        reset.push_back(a.id);
      }
    }
    return ok();
  });
  if (!moved) return fail(moved.error());
  // Done once the lock is free, with the ids collected under it, so the count matches the blanked
  // sessions.
  for (const auto& id : reset) runner::set_member_context(state, team_id, id, 0);
  app::announce(state, app::ProjectMoved{team_id});
  after_save(state);
  std::string line = replace_all(
      replace_all(tr("ย้ายโปรเจกต์ไปที่ {folder} แล้ว (จาก {old}) สมาชิกทุกคนเริ่มบทสนทนาใหม่ที่นั่นพร้อมสรุปงานเดิม",
                     "Project moved to {folder} (from {old}). Every member starts a new conversation there, with a "
                     "brief of the work so far"),
                  "{folder}", folder_text),
      "{old}", old_cwd);
  runner::append_event(state, team_id, caller, "info", line, Json{{"manage", "move_project"}});
  return line + ". " +
         tr("รอบถัดไปของคุณเริ่มที่โฟลเดอร์ใหม่ จบรอบนี้โดยไม่แก้ไฟล์ในโฟลเดอร์เดิม คำสั่งรันโปรเจกต์และที่อยู่ Preview ถูกล้างแล้ว ตั้งใหม่ด้วย "
            "set_preview เมื่อรู้วิธีรันโปรเจกต์นี้ (คำสั่งตรวจ เจ้าของตั้งเอง)",
            "Your next turn starts in the new folder: end this turn without changing files in the old one. The run "
            "command and preview address were cleared: set them again with set_preview once you know how this "
            "project runs (the checks are the owner's to set).");
}

}  // namespace

// Makes a name without spaces: each run of whitespace becomes one underscore, so "  Ann   Lee "
// gives "Ann_Lee". Text of only spaces gives an empty name, which callers treat as missing or not
// given.
std::string clean_member_name(std::string_view text) {
  // The cut comes before the spaces are joined, so inner spaces count towards the 40 characters.
  std::string cut = cut_chars(trim_unicode(text), 40);
  std::vector<std::string> pieces;
  std::string piece;
  for (char32_t c : utf8_decode(cut)) {
    if (is_unicode_space(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has no guaranteed content, so it is cleared before the next piece is
      // collected.
      piece.clear();
    } else {
      utf8_append(piece, c);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return join(pieces, "_");
}

// Empty is valid and means that no effort is set. The comparison is exact, so "High" is refused.
bool valid_effort(std::string_view effort) {
  return effort.empty() || effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" ||
         effort == "max";
}

Result<std::string> serve_manage(app::AppState& state, const std::string& team, const std::string& agent,
                                 const Json& body, std::stop_token hang_up) {
  // Copies the teams under the lock, so the checks and the wait below work on a fixed state
  // without holding it.
  auto snapshot = facts_of(state).config.with([&](config::Config& cfg) -> std::optional<std::vector<config::Team>> {
    if (!config::find_team(cfg.teams, team)) return std::nullopt;
    return cfg.teams;
  });
  if (!snapshot) return fail(not_found());
  // Cannot be null: the project was found under the same lock that made this copy.
  const config::Team project = *config::find_team(*snapshot, team);
  if (!is_boss_or_open(project, agent))
    return fail(tr("เฉพาะ boss เท่านั้นที่ปรับทีมและการตั้งค่าได้ แจ้ง boss แทน",
                   "Only the boss can change the team and its settings. Tell the boss instead."));
  std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                           ? body["action"].get<std::string>()
                           : std::string();
  std::string home = home_dir();
  // A lambda called on the spot, so each action can return its own failure and change is set
  // exactly once.
  Result<TeamChange> change = [&]() -> Result<TeamChange> {
    if (action == "add_member") return read_add(project, body);
    if (action == "update_member") return read_update(project, body);
    if (action == "remove_member") return read_remove(project, body);
    if (action == "update_project") return read_update_project(body);
    if (action == "new_project") return read_new_project(project, *snapshot, body, home, facts_of(state).data_dir);
    if (action == "move_project") {
      // Tested early, so the owner is not asked about a move that would be refused anyway.
      if (auto busy = members_at_work(state, project, agent)) return fail(*busy);
      return prepare_move(*snapshot, project, body, home, facts_of(state).data_dir);
    }
    return fail(
        tr("action ต้องเป็น add_member, update_member, remove_member, update_project, new_project หรือ move_project",
           "action must be add_member, update_member, remove_member, update_project, new_project or "
           "move_project"));
  }();
  if (!change) return fail(change.error());
  Json card = describe_change(*change, project);
  // Reaches the owner's card only; it is not part of the change and is not stored with it.
  if (std::string reason = arg_or_empty(body, "reason", 500); !reason.empty()) card["reason"] = reason;
  // Blocks until the owner decides. hang_up is passed along so the wait can end when the caller
  // goes away.
  runner::ApprovalAnswer answer = runner::ask_approval(state, team, agent, "manage_team", card, hang_up);
  // The owner's note, when there is one, is returned in place of the general refusal, so the
  // caller learns the reason.
  if (!answer.allowed)
    return fail(answer.note.empty() ? tr("เจ้าของไม่อนุญาตการเปลี่ยนแปลงนี้", "The owner did not allow this change")
                                    : answer.note);
  // These two have to branch off here: apply_members has no case for them and would report success
  // without changing anything.
  if (auto* np = std::get_if<NewProject>(&*change)) return apply_new_project(state, team, agent, *np);
  if (auto* mv = std::get_if<MoveProject>(&*change)) return apply_move(state, team, agent, *mv);
  return apply_members(state, team, agent, *change, action);
}

}  // namespace molvane::coord
