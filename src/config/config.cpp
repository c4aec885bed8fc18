/*
 * Holds the rules for providers, ids and look-ups that the settings rest on. Programs are searched
 * for on disk to fill the settings' paths, ids are checked before they become file names, and
 * teams and members are found by a linear scan on their id. Switching a member's provider
 * translates the permission and may set the old settings aside in the member's home, from which a
 * later switch back restores them. Most functions work on what the caller passes in; the one
 * taking a guarded config locks it itself.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "config/permission.hpp"
#include "config/programs.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"

namespace molvane::config {

namespace {

struct ProviderNames {
  Provider provider;
  std::string_view word;
};
// Read in both directions, by provider_word and provider_from_word. A provider without a row here
// would be written as "claude", and its word would not be recognised on reading.
constexpr std::array<ProviderNames, 5> provider_names = {{
    {Provider::claude, "claude"},
    {Provider::codex, "codex"},
    {Provider::gemini, "gemini"},
    {Provider::opencode, "opencode"},
    {Provider::acp, "acp"},
}};

bool is_program_file(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;  // follows links
  // The regular-file test matters because a folder usually passes X_OK too, and a folder named
  // like the program would otherwise win the search.
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// PATH first, then the usual user tool folders, then `extra`; the first executable file wins.
std::string find_program(std::string_view name, const std::vector<std::string>& extra) {
  std::vector<std::string> dirs;
  // Empty pieces, as in "/bin::/usr/bin", are skipped; by shell custom they mean the current
  // folder, which is not searched here.
  if (const char* path = std::getenv("PATH"))
    for (auto& piece : split(path, ':'))
      if (!piece.empty()) dirs.push_back(piece);
  for (auto& d : user_tool_dirs()) dirs.push_back(d);
  for (auto& d : extra) dirs.push_back(d);
  for (const auto& d : dirs) {
    fs::path candidate = fs::path(d) / std::string(name);
    if (is_program_file(candidate)) return candidate.string();
  }
  // When nothing is found the bare name comes back, so the result is not proof that the program
  // exists.
  return std::string(name);
}

}  // namespace

std::string_view provider_word(Provider provider) {
  for (const auto& n : provider_names)
    if (n.provider == provider) return n.word;
  return "claude";
}

std::optional<Provider> provider_from_word(std::string_view word) {
  for (const auto& n : provider_names)
    if (n.word == word) return n.provider;
  return std::nullopt;
}

std::string default_permission(Provider provider) {
  switch (provider) {
    case Provider::claude:
      return "acceptEdits";
    case Provider::codex:
      return "workspace-write";
    case Provider::gemini:
    case Provider::opencode:
      return "accept-edits";
    case Provider::acp:
      return "ask";
  }
  return "acceptEdits";
}

bool is_broad_permission(std::string_view permission) {
  return permission == "danger-full-access" || permission == "bypassPermissions" || permission == "commands";
}

// Only the paths flagged in `missing` are searched for and overwritten; the others keep what the
// settings already hold.
void fill_program_paths(Settings& settings, MissingPaths missing) {
  if (missing.claude) settings.claude_path = find_program("claude", {});
  if (missing.codex) settings.codex_path = find_program("codex", {});
  if (missing.gemini) settings.gemini_path = find_program("agy", {});
  if (missing.opencode) {
    std::vector<std::string> extra;
    if (std::string home = home_dir(); !home.empty()) extra.push_back((fs::path(home) / ".opencode" / "bin").string());
    settings.opencode_path = find_program("opencode", extra);
  }
}

Settings default_settings() {
  Settings s;
  fill_program_paths(s, {.claude = true, .codex = true, .gemini = true, .opencode = true});
  s.gather_v = 1;
  return s;
}

Agent default_agent() { return Agent{}; }

Team default_team() {
  Team t;
  t.name = tr("ทีมใหม่", "New team");
  return t;
}

// ---------------------------------------------------------------- ids

bool is_safe_id(std::string_view id) {
  if (id.empty() || id == ".") return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  // Refuses two dots anywhere, so "a..b" fails as well as "..", while "a.b" passes.
  if (id.find("..") != std::string_view::npos) return false;
  // Control characters (NUL, line ends, escapes; the C1 range as UTF-8) never make a file name.
  for (size_t i = 0; i < id.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and the test
    // below would refuse all non-ASCII ids.
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are the byte pairs c2 80 to c2 9f; c2 a0, the no-break space, is outside
    // that range and passes.
    if (c == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) < 0xa0) return false;
  }
  return true;
}

Result<fs::path> id_file_path(const fs::path& dir, std::string_view id, std::string_view suffix) {
  if (!is_safe_id(id)) {
    // A refused id may hold anything, so for the message a NUL is spelled out as \0, the text is
    // cut to 60 characters and the rest is escaped as a JSON string.
    std::string shown = dump_compact(Json(cut_chars(replace_all(std::string(id), std::string(1, '\0'), "\\0"), 60)));
    return fail(replace_all(tr("รหัส {id} ใช้เป็นชื่อไฟล์ไม่ได้", "The id {id} cannot be used as a file name"), "{id}", shown));
  }
  return dir / (std::string(id) + std::string(suffix));
}

// ---------------------------------------------------------------- look-ups

Team* find_team(std::vector<Team>& teams, std::string_view id) {
  // The pointer leads into the caller's vector and holds only until that vector is changed in size
  // or destroyed.
  for (auto& t : teams)
    if (t.id == id) return &t;
  return nullptr;
}

const Team* find_team(const std::vector<Team>& teams, std::string_view id) {
  for (const auto& t : teams)
    if (t.id == id) return &t;
  return nullptr;
}

Result<Team> find_team(Guarded<Config>& config, std::string_view id) {
  auto cfg = config.lock();
  const Team* t = find_team(cfg->teams, id);
  if (!t) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  // Returns a copy, because a pointer into the config would outlive the lock that guards it.
  return *t;
}

Agent* find_member(std::vector<Agent>& agents, std::string_view id) {
  for (auto& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

const Agent* find_member(const std::vector<Agent>& agents, std::string_view id) {
  for (const auto& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

bool may_act_as_boss(const Team& team, std::string_view agent) {
  // A boss id that no longer names a member counts like an empty one: then any agent may act as
  // boss, so a removed boss does not block the team.
  return team.boss_id.empty() || team.boss_id == agent || !find_member(team.agents, team.boss_id);
}

// Finds the next member of `first` that `second` lacks, comparing by team id and member id; the
// cursor carries the place between calls. If a team has members a and b and `second` has only a,
// the first call returns b and leaves cursor.member at 2, so the next call moves on to the
// following team. The cursor stays meaningful only while `first` keeps its order.
std::optional<MemberPair> first_missing_member(const Config& first, const Config& second, MemberCursor& cursor) {
  while (cursor.team < first.teams.size()) {
    const Team& team = first.teams[cursor.team];
    if (cursor.member >= team.agents.size()) {
      ++cursor.team;
      cursor.member = 0;
      continue;
    }
    const Agent& member = team.agents[cursor.member++];
    const Team* other = find_team(second.teams, team.id);
    if (!other || !find_member(other->agents, member.id)) return MemberPair{team.id, member.id};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- provider switch

namespace {

// The translation loses detail: "plan" becomes "read-only" for codex, and that becomes "default"
// for claude. This is why switch_agent_provider restores a kept home instead of translating back.
std::string permission_for(Provider target, const std::string& permission) {
  switch (target) {
    case Provider::claude:
      if (permission == "read-only") return "default";
      if (permission == "danger-full-access") return "bypassPermissions";
      return "acceptEdits";
    case Provider::codex:
      if (permission == "default" || permission == "plan") return "read-only";
      if (permission == "bypassPermissions") return "danger-full-access";
      return "workspace-write";
    case Provider::gemini:
    case Provider::opencode:
      if (permission == "default" || permission == "read-only" || permission == "plan") return "plan";
      return "accept-edits";
    case Provider::acp:
      return "ask";
  }
  return permission;
}

}  // namespace

void switch_agent_provider(Agent& agent, Provider target, KeepSettings keep) {
  // Choosing the current provider again changes nothing, so the running session and the model
  // survive.
  if (agent.provider == target) return;
  if (agent.home && agent.home->provider == target) {
    // Moved out first, since reset() destroys the object these values live in.
    Home home = std::move(*agent.home);
    agent.home.reset();
    agent.provider = target;
    agent.model = std::move(home.model);
    agent.effort = std::move(home.effort);
    agent.permission = std::move(home.permission);
    agent.allowed_tools = std::move(home.allowed_tools);
    agent.session_id.clear();
    agent.session_account.clear();
    return;
  }
  // An existing home is left as it is when settings are kept, so it still describes the first
  // provider after several switches. A claude member with "plan" goes to codex as "read-only",
  // then to gemini as "plan"; going back to claude restores the model, effort, permission and
  // tools it started with.
  if (agent.home) {
    if (keep == KeepSettings::no) agent.home.reset();
  } else if (keep == KeepSettings::yes) {
    // Must come before the lines below, which overwrite the very fields saved here.
    agent.home = Home{agent.provider, agent.model, agent.effort, agent.permission, agent.allowed_tools};
  }
  agent.permission = permission_for(target, agent.permission);
  agent.model.clear();
  agent.effort.clear();
  agent.allowed_tools.clear();
  agent.provider = target;
  // The session was begun under the provider being left, so neither its id nor its account is
  // carried over; the way back home clears them too.
  agent.session_id.clear();
  agent.session_account.clear();
}

}  // namespace molvane::config
