/*
 * Looks into project folders and prepares them: it reports the rule files and facts of a team's
 * folder, writes a template's files into a fresh subfolder, and checks, describes, creates or
 * proposes the folder of a new project. The folder rules come from coord and are applied before
 * anything is created. For a new project, project_folder_state only describes what would happen
 * and make_project_folder does it; both go through new_project_folder, so they follow the same
 * rules.
 */
#include "desktop/context.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "app/project.hpp"
#include "coord/folders.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::desktop {

using namespace app;

namespace fs = std::filesystem;

// Both arrays are set before the first return, so an unknown team or an empty folder path still
// answers with "files" and "facts". The path is copied out so that the folder is read after the
// config is let go.
Json project_context(AppState& state, std::string_view team) {
  Json out = Json::object();
  out["files"] = Json::array();
  out["facts"] = Json::array();
  auto cwd = facts_of(state).config.with([&](config::Config& c) -> std::optional<std::string> {
    const auto* t = config::find_team(c.teams, team);
    return t ? std::optional<std::string>(t->cwd) : std::nullopt;
  });
  // A project without a folder has nothing to read (an empty path would be the desk's own folder).
  if (!cwd || cwd->empty()) return out;
  for (const auto& [name, text] : read_agent_rule_files(*cwd)) {
    Json f = Json::object();
    f["name"] = name;
    f["chars"] = char_count(text);
    out["files"].push_back(std::move(f));
  }
  for (const auto& fact : describe_project_folder(*cwd)) out["facts"].push_back(fact);
  return out;
}

// ---- project folder check ------------------------------------------------------------------------

Result<fs::path> check_project_folder(std::string_view folder, const std::string& home, const fs::path& data_dir) {
  return coord::check_project_folder(folder, home, data_dir);
}

// ---- templates -----------------------------------------------------------------------------------

namespace {

constexpr size_t max_template_bytes = 524288;

bool template_file_name(std::string_view name) {
  return name == "index.html" || name == "app.js" || name == "style.css" || name == "data.js" || name == "ABOUT.md";
}

bool template_key(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Leans towards "there": a dangling symlink counts, as the link itself is looked at, and so does a
// path that cannot be examined, for instance for lack of permission.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found ||
         (ec && ec != std::errc::no_such_file_or_directory);
}

}  // namespace

// One malformed pair fails the whole list. File names and sizes are not judged here;
// template_place does that when it writes.
Result<std::vector<TemplateFile>> template_files_from_json(const Json& value) {
  if (!value.is_array()) return fail(Args::wrong_type(value, "a sequence"));
  std::vector<TemplateFile> out;
  for (const auto& pair : value) {
    if (!pair.is_array()) return fail(Args::wrong_type(pair, "a tuple of size 2"));
    if (pair.size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", pair.size()));
    for (const auto& part : pair)
      if (!part.is_string()) return fail(Args::wrong_type(part, "a string"));
    out.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return out;
}

// The key is tested for its form only and plays no part in choosing the files or the folder. The
// answer is relative to the checked folder, such as "prototype-2/index.html".
Result<std::string> template_place(const fs::path& data_dir, std::string_view dir, std::string_view key,
                                   const std::vector<TemplateFile>& files) {
  if (!template_key(key)) return fail(tr("ไม่รู้จักแม่แบบนี้", "Unknown template"));
  fs::path target = TRY(check_project_folder(dir, home_dir(), data_dir));
  bool has_page = std::any_of(files.begin(), files.end(), [](const TemplateFile& f) {
    return f.name == "index.html" && !trim_unicode(f.text).empty();
  });
  if (!has_page) return fail(tr("แม่แบบนี้ไม่มีไฟล์ต้นแบบ", "This template has no prototype files"));

  // The first free name; when every one up to 99 is taken, nothing already there is overwritten.
  std::optional<std::string> name;
  // With prototype and prototype-2 present, n reaches 3 and the name becomes prototype-3.
  for (int n = 1; n <= 99 && !name; ++n) {
    std::string candidate = n == 1 ? "prototype" : "prototype-" + std::to_string(n);
    if (!exists_at(target / candidate)) name = candidate;
  }
  if (!name)
    return fail(tr("สร้างโฟลเดอร์ต้นแบบไม่ได้ (ชื่อ prototype ถูกใช้หมดแล้ว)",
                   "Could not make a prototype folder (every prototype name is taken)"));
  fs::path folder = target / *name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  for (const auto& f : files) {
    // Files with other names or more than 524,288 bytes are skipped without an error. As a name
    // must match the list exactly, none can point outside the new folder.
    if (!template_file_name(f.name) || f.text.size() > max_template_bytes) continue;
    std::ofstream out(folder / f.name, std::ios::binary | std::ios::trunc);
    if (out) out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
    // Closed by hand so that a failed flush shows in the stream state tested next; the destructor
    // would hide it.
    if (out) out.close();
    if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  }
  return *name + "/index.html";
}

// ---- a new project's folder ----------------------------------------------------------------------

namespace {

// The check runs inside config.with because it is handed the live team list, not a copy.
Result<fs::path> new_project_folder(AppState& state, std::string_view folder) {
  return facts_of(state).config.with([&](const config::Config& c) {
    return coord::check_new_project_folder(folder, home_dir(), facts_of(state).data_dir, c.teams);
  });
}

}  // namespace

Json project_folder_state(AppState& state, std::string_view folder) {
  Json out = Json::object();
  auto checked = new_project_folder(state, folder);
  if (!checked) {
    out["state"] = "refused";
    out["text"] = tr("ใช้ไม่ได้: ", "not allowed: ") + checked.error();
    return out;
  }
  std::error_code ec;
  if (!fs::is_directory(*checked, ec)) {
    out["state"] = "missing";
    out["text"] = tr("จะสร้างให้เมื่อกดสร้าง", "will be created");
  } else if (exists_at(*checked / ".git")) {
    // A plain file named .git counts as well, which is what a git worktree has.
    out["state"] = "git";
    out["text"] = tr("มีอยู่แล้ว เป็น git repository", "exists, a git repository");
  } else {
    out["state"] = "folder";
    out["text"] = coord::folder_status(*checked);
  }
  return out;
}

Result<std::string> make_project_folder(AppState& state, std::string_view folder) {
  fs::path target = TRY(new_project_folder(state, folder));
  std::error_code ec;
  // A directory that already exists is no error here, so an existing folder that passes the check
  // is simply used.
  fs::create_directories(target, ec);
  if (ec) return fail(tr("สร้างโฟลเดอร์ไม่ได้", "Could not create the folder") + ": " + ec.message());
  return path_text(target);
}

// ---- samples -------------------------------------------------------------------------------------

Result<std::string> sample_folder(AppState& state) {
  std::string home = home_dir();
  if (home.empty()) return fail(tr("ไม่พบโฟลเดอร์บ้านของผู้ใช้", "The user's home folder was not found"));
  fs::path base = fs::path(home) / "Molvane";
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = base / (n == 1 ? std::string("todo-sample") : "todo-sample-" + std::to_string(n));
    if (exists_at(candidate)) continue;
    // A free name that the check refuses is passed over like a taken one. Only the path is
    // returned; creating the folder is left to the caller.
    if (new_project_folder(state, path_text(candidate))) return path_text(candidate);
  }
  return fail(tr("สร้างโฟลเดอร์ตัวอย่างไม่ได้", "Could not make a folder for the sample"));
}

}  // namespace molvane::desktop
