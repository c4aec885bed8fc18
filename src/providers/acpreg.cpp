/*
 * Turns the registry's JSON document into rows for the page, installs one of its agents and
 * removes it again. Listing and installing both read the document through get_acp_registry, which
 * shares one kept copy with its fetch time, and both let pick_acp_way decide how an entry would
 * run. An npx or uvx entry is just recorded as a command line, while a binary entry is downloaded,
 * digest-checked, listed and unpacked, in that order, before its program is looked for in the
 * version folder. Installs and removals end in the settings' agent list, changed under the config
 * lock and saved once that lock is released.
 */
#include "providers/acpreg.hpp"

#include <algorithm>
#include <cstdlib>

#include "agents/parse.hpp"
#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "providers/tables.hpp"

namespace molvane::providers {

namespace fs = std::filesystem;
using agents::json_at;
using app::AppState;

namespace {

constexpr int64_t registry_timeout_ms = 30'000;
constexpr int64_t download_timeout_ms = 600'000;
// The archive is listed twice, and each tar run gets these 120 seconds for itself.
constexpr uint64_t list_deadline_s = 120;
constexpr uint64_t unpack_deadline_s = 600;

std::string cant_use_text() {
  return tr("ข้อมูลการติดตั้งของ agent นี้ใช้ไม่ได้", "This agent's install details cannot be used");
}

const Json& distribution_of(const Json& entry) { return json_at(entry, "distribution"); }

const Json& binary_of(const Json& entry) {
  std::string_view platform = acp_binary_platform();
  // With no platform word the lookup goes to an empty document, not to an empty key inside the
  // entry.
  if (platform.empty()) return json_at(Json(), "");
  return json_at(json_at(distribution_of(entry), "binary"), platform);
}

// Items that are not strings are dropped and the rest keep their order, so ["--acp", 3, "x"] gives
// "--acp" and "x". A missing or non-array "args" gives no arguments.
std::vector<std::string> text_args(const Json& obj) {
  std::vector<std::string> out;
  const Json& args = json_at(obj, "args");
  if (args.is_array())
    for (const auto& a : args)
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

// Works like text_args: a variable whose value is a number or a boolean is skipped, not turned
// into text.
config::TextMap text_env(const Json& obj) {
  config::TextMap out;
  const Json& env = json_at(obj, "env");
  if (env.is_object())
    for (auto it = env.begin(); it != env.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

// The other address counts for a test copy and when it is not empty; a normal run keeps the
// built-in one even if the setting is filled.
std::string registry_url(const AppState& state) {
  if (facts_of(state).run_mode.test_copy())
    if (const auto& url = facts_of(state).run_mode.acp_registry_url; url && !url->empty()) return *url;
  return std::string(acp_registry_address) + std::string(acp_registry_path);
}

// The state's tool path wins, and the process's own PATH stands in while that text is empty. The
// text is copied out, so the lock ends with the first statement.
std::string path_of(AppState& state) {
  std::string path = facts_of(state).tool_path.lock()->text;
  if (path.empty())
    if (const char* env = std::getenv("PATH")) path = env;
  return path;
}

Result<std::string> download_agent_archive(AppState& state, std::string_view url) {
  auto answer =
      TRY(facts_of(state).http->send({.method = "GET", .url = std::string(url), .timeout_ms = download_timeout_ms}));
  // An error page also arrives as a body. Turning every status outside 200 to 299 into a failure
  // keeps such a page from being taken for the archive.
  if (answer.status < 200 || answer.status > 299)
    return fail("HTTP " + std::to_string(answer.status) + " " + std::string(http_reason_phrase(answer.status)));
  return std::move(answer.body);
}

// "./" taken off the front, as often as it stands there.
std::string strip_dot_slash(std::string text) {
  while (starts_with(text, "./")) text.erase(0, 2);
  return text;
}

// Whether `tar` lists only plain files and folders, each a plain relative name.
Result<void> check_archive_members(AppState& state, const fs::path& archive) {
  auto listing = [&](std::vector<std::string> args) -> Result<std::string> {
    auto run = facts_of(state).launcher->run({.program = "tar",
                                              .args = std::move(args),
                                              .stdin_from = StdinFrom::null_device,
                                              .deadline_s = list_deadline_s});
    // A listing cut short would leave the last members unchecked.
    if (!run || run->exit_code != 0 || run->cut)
      return fail(tr("แตกไฟล์ที่ดาวน์โหลดไม่ได้", "Could not unpack the download"));
    return std::move(run->stdout);
  };
  // Names escaped one to a line, so a name holding a line feed cannot pass for two.
  std::string names = TRY(listing({"--quoting-style=escape", "-tf", archive.string()}));
  // With -v, tar starts each line with the member's kind: "-" for a plain file, "d" for a folder,
  // "l" for a symbolic link, "h" for a hard link. The first listing has the bare names, and the
  // two are matched by position.
  std::string kinds = TRY(listing({"--quoting-style=escape", "-tvf", archive.string()}));
  std::vector<std::string> name_lines = split(names, '\n');
  std::vector<std::string> kind_lines = split(kinds, '\n');
  while (!name_lines.empty() && name_lines.back().empty()) name_lines.pop_back();
  while (!kind_lines.empty() && kind_lines.back().empty()) kind_lines.pop_back();
  // With different counts, position i would no longer mean the same member in both lists.
  if (name_lines.size() != kind_lines.size()) return fail(cant_use_text());
  for (size_t i = 0; i < name_lines.size(); ++i) {
    char kind = kind_lines[i].empty() ? '?' : kind_lines[i][0];
    // A link unpacked early could lead a later member out of the target folder, so links are
    // refused along with devices and other special kinds. An empty line becomes "?" and is refused
    // too.
    if (kind != '-' && kind != 'd') return fail(cant_use_text());
    std::string name = strip_dot_slash(name_lines[i]);
    while (!name.empty() && name.back() == '/') name.pop_back();
    // A member "./" has become empty here and "." has stayed as it is; both stand for the unpack
    // folder itself.
    if (name.empty() || name == ".") continue;
    if (starts_with(name, "/")) return fail(cant_use_text());
    // Whole parts are compared: "a/../../b" is refused, while "a..b/c" passes.
    for (const auto& part : split(name, '/'))
      if (part == "..") return fail(cant_use_text());
  }
  return ok();
}

}  // namespace

std::string_view acp_binary_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "";
#endif
}

// The order of the tests is the order of preference: a binary for this platform, then npx, then
// uvx. An entry with a binary for another platform and an npx block therefore gives "npx".
std::string pick_acp_way(const Json& entry) {
  const Json& dist = distribution_of(entry);
  if (!dist.is_object()) return "";
  if (binary_of(entry).is_object()) return "binary";
  if (json_at(dist, "npx").is_object()) return "npx";
  if (json_at(dist, "uvx").is_object()) return "uvx";
  return "";
}

bool program_on_path(std::string_view program, std::string_view path) {
  for (const auto& folder : split(path, ':')) {
    if (folder.empty()) continue;
    // The error code overload makes a missing or unreadable folder count as no match instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(fs::path(folder) / std::string(program), ec)) return true;
  }
  return false;
}

Json acp_registry_listing(const Json& registry, const std::vector<config::Installed>& installed,
                          std::string_view path) {
  // A document without an "agents" array still gives an array, just an empty one.
  Json out = Json::array();
  const Json& agents = json_at(registry, "agents");
  if (!agents.is_array()) return out;
  for (const auto& entry : agents) {
    Json row = Json::object();
    for (auto key : {"id", "name", "version", "description", "website", "repository", "license", "icon"})
      row[key] = json_at(entry, key);
    std::string way = pick_acp_way(entry);
    row["way"] = way;
    // Names what the computer lacks: "node" or "uv" when the runner is not on the path, "platform"
    // when the entry offers no way to run here. It stays empty when nothing is missing, and for a
    // binary, which needs no runner.
    std::string needs;
    std::string source;
    const Json& dist = distribution_of(entry);
    if (way == "npx") {
      if (!program_on_path("npx", path)) needs = "node";
      source = "npm: " + json_str(json_at(dist, "npx"), "package");
    } else if (way == "uvx") {
      if (!program_on_path("uvx", path)) needs = "uv";
      source = "PyPI: " + json_str(json_at(dist, "uvx"), "package");
    } else if (way == "binary") {
      source = json_str(binary_of(entry), "archive");
    } else {
      needs = "platform";
    }
    row["needs"] = needs;
    row["source"] = source;
    // Null means not installed; otherwise it is the version recorded at install time, which may
    // differ from the row's "version".
    row["installed"] = nullptr;
    if (const Json& id = json_at(entry, "id"); id.is_string())
      for (const auto& i : installed)
        if (i.id == id.get<std::string>()) {
          row["installed"] = i.version;
          break;
        }
    out.push_back(std::move(row));
  }
  return out;
}

// For example " .\bin\agent " is trimmed, becomes "./bin/agent" and then "bin/agent", and passes.
// "C:/x" fails on the colon and "bin/../x" on its middle part. acp_install repeats the same
// trimming and replacing on the command before joining it to the folder, so the two must stay
// alike or the path used is not the path tested.
bool is_safe_relative_path(std::string_view path) {
  std::string text = strip_dot_slash(replace_all(std::string(trim(path)), "\\", "/"));
  if (text.empty() || starts_with(text, "/") || starts_with(text, "~") || text.find(':') != std::string::npos)
    return false;
  for (const auto& part : split(text, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Result<Json> get_acp_registry(AppState& state) {
  // Monotonic time, so setting the computer's clock neither ages nor refreshes the kept copy.
  const int64_t now = facts_of(state).clock->monotonic_ms();
  {
    // This block ends the lock before the request, which may take up to 30 seconds. Callers that
    // find no young copy at the same moment each fetch, and the last to finish sets the copy. The
    // keep time of 21,600,000 ms is six hours.
    auto copy = tables_of(state).acp_registry.lock();
    if (*copy && now - (*copy)->second < acp_registry_keep_ms) return (*copy)->first;
  }
  auto fetched =
      facts_of(state).http->send({.method = "GET", .url = registry_url(state), .timeout_ms = registry_timeout_ms});
  auto prefix = [] { return tr("อ่าน ACP Registry ไม่ได้:", "Could not read the ACP Registry:") + " "; };
  if (!fetched) return fail(prefix() + fetched.error());
  auto doc = parse_json(fetched->body);
  // Returning here, before the store, keeps a document that could not be parsed from replacing the
  // kept copy.
  if (!doc) return fail(prefix() + doc.error());
  *tables_of(state).acp_registry.lock() = std::make_pair(*doc, facts_of(state).clock->monotonic_ms());
  return std::move(*doc);
}

Result<void> install_agent_archive(AppState& state, std::string_view archive, std::string_view sha256,
                                   const fs::path& version_dir) {
  // A download that nothing vouches for is not run.
  std::string wanted = ascii_lower(trim(sha256));
  if (wanted.empty()) return fail(cant_use_text());
  auto bytes = download_agent_archive(state, archive);
  if (!bytes) return fail(tr("ดาวน์โหลดไม่สำเร็จ:", "The download failed:") + " " + bytes.error());
  // The digest is compared while the download is still in memory. A mismatch returns before
  // version_dir is touched, so an earlier install of the same version stays as it was.
  if (sha256_hex(*bytes) != wanted)
    return fail(tr("ไฟล์ที่ดาวน์โหลดไม่ตรงกับ SHA-256 ของ ACP Registry จึงไม่ได้ติดตั้ง",
                   "The download does not match the ACP Registry's SHA-256, so it was not installed"));
  std::error_code ec;
  // Emptied first, so files left from an earlier unpacking do not mix with the new ones.
  fs::remove_all(version_dir, ec);
  fs::create_directories(version_dir, ec);
  if (ec) return fail(ec.message());
  std::string file_name(archive.substr(archive.rfind('/') + 1));
  file_name = file_name.substr(0, file_name.find('?'));
  const fs::path download = version_dir / (".download-" + slug(file_name));
  if (auto written = write_file_atomic(download, *bytes); !written) return fail(written.error());
  auto checked = check_archive_members(state, download);
  // Starts out as a failed run, because a refused listing skips tar altogether. With
  // --no-same-owner the files belong to the user running the app, even when that is root.
  RunResult unpacked = std::unexpected(RunError{RunFailure::not_started, ""});
  if (checked)
    unpacked = facts_of(state).launcher->run(
        {.program = "tar",
         .args = {"-xf", download.string(), "-C", version_dir.string(), "--no-same-owner"},
         .stdin_from = StdinFrom::null_device,
         .deadline_s = unpack_deadline_s});
  // Removed before the outcome is looked at, so the archive goes away on both paths.
  fs::remove(download, ec);
  if (!checked) {
    fs::remove_all(version_dir, ec);
    return fail(checked.error());
  }
  if (!unpacked || unpacked->exit_code != 0) return fail(tr("แตกไฟล์ที่ดาวน์โหลดไม่ได้", "Could not unpack the download"));
  return ok();
}

Result<config::Installed> acp_install(AppState& state, std::string_view id) {
  // The entry pointer found below points into this document, so it must stay alive and unchanged
  // until the function returns.
  Json registry = TRY(get_acp_registry(state));
  const Json* entry = nullptr;
  if (const Json& agents = json_at(registry, "agents"); agents.is_array())
    for (const auto& e : agents)
      if (json_at(e, "id").is_string() && json_at(e, "id").get<std::string>() == id) {
        entry = &e;
        break;
      }
  if (!entry) return fail(tr("ไม่มี agent นี้ใน ACP Registry", "That agent is not in the ACP Registry"));
  config::Installed out;
  out.id = std::string(id);
  out.name = json_str(*entry, "name", id);
  out.version = json_str(*entry, "version");
  out.website = json_str(*entry, "website");
  std::string way = pick_acp_way(*entry);
  const Json& dist = distribution_of(*entry);
  if (way == "npx" || way == "uvx") {
    const Json& spec = json_at(dist, way);
    out.command = way;
    // Makes npx go ahead without asking whether to install the package. The recorded line then
    // reads: npx -y package, followed by the entry's own arguments.
    if (way == "npx") out.args.push_back("-y");
    out.args.push_back(json_str(spec, "package"));
    for (auto& a : text_args(spec)) out.args.push_back(std::move(a));
    out.env = text_env(spec);
  } else if (way == "binary") {
    const Json& bin = binary_of(*entry);
    std::string archive = json_str(bin, "archive");
    std::string cmd = json_str(bin, "cmd");
    // Both texts are checked before anything is downloaded or removed.
    if (!starts_with(archive, "https://") || !is_safe_relative_path(cmd)) return fail(cant_use_text());
    std::string id_slug = slug(id);
    std::string version_slug = slug(out.version);
    // With an empty folder name the version would land directly in "acp", beside the other agents'
    // folders.
    if (id_slug.empty()) return fail(cant_use_text());
    // An empty version would otherwise unpack into the agent's own folder.
    if (version_slug.empty()) version_slug = "_";
    const fs::path version_dir = facts_of(state).data_dir / "acp" / id_slug / version_slug;
    TRY(install_agent_archive(state, archive, json_str(bin, "sha256"), version_dir));
    const fs::path program = version_dir / strip_dot_slash(replace_all(std::string(trim(cmd)), "\\", "/"));
    auto real = canonical_text(program);
    auto root = canonical_text(version_dir);
    std::error_code ec;
    // The added "/" makes this a folder test and not a mere text prefix: with the root /d/acp/x/1,
    // the program /d/acp/x/1/bin/a passes and /d/acp/x/10/a does not.
    if (!real || !root || !(starts_with(*real, *root + "/")) || !fs::is_regular_file(fs::path(*real), ec))
      return fail(tr("ไม่พบโปรแกรมของ agent ในสิ่งที่ดาวน์โหลดมา", "The agent's program is not in what was downloaded"));
    out.command = path_text(program);
    out.args = text_args(bin);
    out.env = text_env(bin);
  } else {
    return fail(tr("agent นี้ไม่มีให้สำหรับเครื่องแบบนี้", "This agent is not available for this kind of computer"));
  }
  {
    // Reached once the files are in place, so a failed install leaves the list alone. Dropping the
    // old record before adding the new one keeps one record per id when an agent is updated.
    auto cfg = facts_of(state).config.lock();
    auto& list = cfg->settings.acp_agents;
    std::erase_if(list, [&](const config::Installed& i) { return i.id == id; });
    list.push_back(out);
  }
  app::persist_config(state);
  return out;
}

void acp_remove(AppState& state, std::string_view id) {
  {
    auto cfg = facts_of(state).config.lock();
    std::erase_if(cfg->settings.acp_agents, [&](const config::Installed& i) { return i.id == id; });
  }
  std::string id_slug = slug(id);
  // With an empty name the path would be the "acp" folder itself, and remove_all would take the
  // files of all agents. For an npx or uvx agent there is normally no folder, which remove_all
  // does not treat as an error.
  if (!id_slug.empty()) {
    std::error_code ec;
    fs::remove_all(facts_of(state).data_dir / "acp" / id_slug, ec);
  }
  app::persist_config(state);
}

std::vector<app::CommandRow> acpreg_command_rows() {
  return {
      {"acp_registry",
       app::Mode::outside,
       {},
       [](AppState& state, const app::Args&) -> Result<Json> {
         Json registry = TRY(get_acp_registry(state));
         // The list is copied so that the config lock is not held while the listing searches the
         // path's folders on disk.
         std::vector<config::Installed> installed = facts_of(state).config.lock()->settings.acp_agents;
         return acp_registry_listing(registry, installed, path_of(state));
       }},
      {"acp_install",
       app::Mode::outside,
       {"id"},
       [](AppState& state, const app::Args& a) -> Result<Json> {
         std::string id = TRY(a.text("id"));
         return config::installed_to_json(TRY(acp_install(state, id)));
       }},
      {"acp_remove",
       app::Mode::immediate,
       {"id"},
       [](AppState& state, const app::Args& a) -> Result<Json> {
         std::string id = TRY(a.text("id"));
         if (id.empty()) return fail(tr("ต้องระบุ agent ที่จะเอาออก", "Say which agent to remove"));
         acp_remove(state, id);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::providers
