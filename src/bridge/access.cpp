/*
 * Decides whether a member's tool request may pass without the owner being asked.
 * check_tool_access sorts the tool into a read, write or shell branch, resolves the project's
 * roots and the requested path, and applies that branch's tests; whatever it can't place or parse
 * comes out false. Reads reach furthest, writes need a writable path under the roots, and commands
 * go to judge_shell_command. The private folders from guard_places bind all three branches, so
 * build them first and pass them in. approvals_now_passing runs the same check over requests
 * already waiting.
 */
#include "bridge/access.hpp"

#include <array>
#include <cstdlib>

#include "bridge/shell.hpp"
#include "bridge/tool_paths.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "webui/context.hpp"

namespace molvane::bridge {

namespace {

// Below the home folder: sign-ins, keys, key rings and browser profiles. Matched as leading
// components, letter case included.
constexpr std::array<std::string_view, 37> sensitive_home = {
    ".ssh", ".aws", ".gnupg", ".gpg", ".kube", ".docker", ".netrc", ".npmrc", ".pypirc", ".git-credentials",
    ".config/gh", ".config/gcloud", ".azure", ".claude/.credentials.json", ".codex/auth.json",
    ".gemini/oauth_creds.json", ".local/share/opencode/auth.json", "Library/Keychains", "Library/Cookies",
    "Library/Application Support", "AppData", ".password-store",
    // The Linux desktop's key ring and certificate store, and the browsers' profiles.
    ".local/share/keyrings", ".pki", ".mozilla", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware",
    ".config/microsoft-edge", ".config/vivaldi", ".config/opera", "snap/firefox", "snap/chromium",
    ".var/app/org.mozilla.firefox", ".var/app/com.google.Chrome", ".var/app/org.chromium.Chromium",
    ".var/app/com.brave.Browser"};

// The kind of test a tool gets; none means the request is always asked about.
enum class Branch { none, read, write, shell };

// Names are compared whole and with letter case, so "bash" or a tool added later falls to none and
// is asked about until it is listed here.
Branch branch_of(std::string_view tool) {
  if (tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "LS" || tool == "NotebookRead") return Branch::read;
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") return Branch::write;
  if (tool == "Bash") return Branch::shell;
  return Branch::none;
}

// The first of the three keys that holds a string wins; a key with another type is passed over.
// The pointer refers into args, so it must not outlive them.
const Json* path_argument(const Json& args) {
  if (!args.is_object()) return nullptr;
  for (const char* key : {"file_path", "notebook_path", "path"}) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

// Compares whole components, not characters: ".config/gh" splits in two and covers
// .config/gh/hosts.yml but not .config/ghost. The size test also keeps std::equal from running
// past the end of the shorter path.
bool sensitive_below_home(const fs::path& p, const fs::path& home) {
  auto rest = components_below(p, home);
  if (!rest) return false;
  for (auto entry : sensitive_home) {
    auto parts = split(entry, '/');
    if (parts.size() > rest->size()) continue;
    if (std::equal(parts.begin(), parts.end(), rest->begin())) return true;
  }
  return false;
}

// Looks at the last component alone, lowered first, so "Server.PEM" and ".env.local" match while
// ".environment" does not. If Unicode lowering gives no value, ASCII lowering stands in.
bool sensitive_name(const fs::path& p) {
  const std::string raw = to_valid_utf8(p.filename().string());
  if (raw.empty()) return false;
  const std::string name = unicode_lower(raw).value_or(ascii_lower(raw));
  return name == ".env" || name.starts_with(".env.") || name.ends_with(".pem") || name.ends_with(".key") ||
         name == "id_ed25519" || name == "id_rsa";
}

bool in_private_place(const fs::path& p, const GuardPlaces& places, std::span<const fs::path> roots) {
  return is_private_path(p, places.private_folders, roots);
}

}  // namespace

GuardPlaces guard_places(const fs::path& data_dir) {
  GuardPlaces places;
  // An empty folder is left out rather than resolved; /proc is then the sole private place.
  if (!data_dir.empty()) places.private_folders.push_back(resolve_path(data_dir));
  places.private_folders.push_back(resolve_path("/proc"));
  return places;
}

GuardPlaces guard_places_of(const RunMode& mode, const fs::path& home) {
  // A variable that is unset or not valid UTF-8 reads as empty, which the is_absolute test below
  // then rejects.
  auto text = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v) ? std::string(v) : std::string();
  };
  const std::string app_id(webui::app_identifier);
  fs::path data_dir;
  // A named folder settles the choice even when it has no value: the path stays empty and neither
  // XDG_DATA_HOME nor the home folder is tried.
  if (mode.data_dir_named)
    data_dir = mode.data_dir.value_or("");
  else if (fs::path xdg = text("XDG_DATA_HOME"); xdg.is_absolute())
    data_dir = xdg / app_id;
  else if (!home.empty())
    data_dir = home / ".local" / "share" / app_id;
  return guard_places(data_dir);
}

bool check_tool_access(const config::Team& team, const config::Agent& member, std::string_view tool, const Json& args,
                       const fs::path& home_in, const GuardPlaces& places) {
  if (home_in.empty() || team.access.empty()) return false;
  const Branch branch = branch_of(tool);
  if (branch == Branch::none) return false;
  // "files" covers reads and writes only; a command needs exactly "work".
  if (branch == Branch::shell && team.access != "work") return false;

  const fs::path home = resolve_path(home_in);
  // A member's cwd of nothing but white space counts as unset, so relative paths then start from
  // the team's folder.
  const std::string& own = trim_unicode(member.cwd).empty() ? team.cwd : member.cwd;
  const fs::path working = resolve_path(fs::path(own));
  const std::vector<fs::path> roots = allowed_roots(team.cwd, member.cwd);

  switch (branch) {
    case Branch::read: {
      const Json* text = path_argument(args);
      // A read without a path, such as a Glob with only a pattern, is judged as a read of the
      // working folder.
      const fs::path p = text ? normalise_tool_path(text->get<std::string>(), working, home) : working;
      // Must come before the roots loop, which returns true at its first match and would skip this
      // test.
      if (in_private_place(p, places, roots)) return false;
      for (const auto& root : roots)
        if (path_within(p, root)) return true;
      // Reached only outside the roots: a .env inside the project has already passed, while one
      // elsewhere is asked about.
      if (sensitive_below_home(p, home)) return false;
      return !sensitive_name(p);
    }
    case Branch::write: {
      if (args.is_object()) {
        // Moving or deleting is asked about even inside the project, whatever the path.
        auto kind = args.find("kind");
        if (kind != args.end() && kind->is_string() && (*kind == "move" || *kind == "delete")) return false;
      }
      const Json* text = path_argument(args);
      // Unlike a read, a write has no default target, so a missing path means asking.
      if (!text) return false;
      const fs::path p = normalise_tool_path(text->get<std::string>(), working, home);
      return !in_private_place(p, places, roots) && is_writable_path(p, roots);
    }
    case Branch::shell: {
      if (!args.is_object()) return false;
      auto command = args.find("command");
      if (command == args.end() || !command->is_string()) return false;
      return judge_shell_command(command->get<std::string>(), working, roots, home, places.private_folders);
    }
    // Already returned above; the case keeps the switch complete over Branch.
    case Branch::none:
      break;
  }
  return false;
}

std::vector<std::string> approvals_now_passing(std::span<const Json> pending, const config::Team& team,
                                               const fs::path& home, const GuardPlaces& places) {
  std::vector<std::string> ids;
  for (const auto& a : pending) {
    if (!a.is_object()) continue;
    auto team_id = a.find("team");
    if (team_id == a.end() || !team_id->is_string() || *team_id != team.id) continue;
    // Only a boolean true marks a record as clipped; its arguments may be cut short, so a verdict
    // on them would not cover the whole request.
    if (auto clipped = a.find("clipped"); clipped != a.end() && *clipped == true) continue;
    std::string agent;
    // A missing agent is looked up as the empty id, whereas an agent of another type drops the
    // record.
    if (auto it = a.find("agent"); it != a.end()) {
      if (!it->is_string()) continue;
      agent = it->get<std::string>();
    }
    const config::Agent* member = config::find_member(team.agents, agent);
    if (!member) continue;
    auto id = a.find("id");
    if (id == a.end() || !id->is_string()) continue;
    // A missing tool stays empty, which branch_of maps to none, so the record keeps waiting.
    std::string tool;
    if (auto it = a.find("tool"); it != a.end() && it->is_string()) tool = it->get<std::string>();
    const Json args = a.contains("args") ? a["args"] : Json(nullptr);
    if (check_tool_access(team, *member, tool, args, home, places)) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The empty level is valid too: it switches the guard's passes off.
bool is_access_level(std::string_view level) { return level.empty() || level == "files" || level == "work"; }

std::string access_level_text(std::string_view level) {
  if (level == "work")
    return tr("คุณให้สมาชิกอ่านเขียนไฟล์และรันคำสั่งทำงานทั่วไปในโปรเจกต์ได้โดยไม่ต้องถาม (คำสั่งเสี่ยงยังถาม)",
              "You let members work with files and everyday commands in the project without asking (risky commands "
              "are still asked about)");
  if (level == "files")
    return tr("คุณให้สมาชิกอ่านและเขียนไฟล์ในโปรเจกต์ได้โดยไม่ต้องถาม",
              "You let members read and write files in the project without asking");
  // Also the answer for a level that is_access_level would reject.
  return tr("สมาชิกจะถามคุณก่อนทุกครั้งตามระดับสิทธิ์ของแต่ละคน", "Members ask you first, as each one's permission level says");
}

}  // namespace molvane::bridge
