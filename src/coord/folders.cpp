/*
 * Decides whether a folder may hold a project, and makes the names and short ids that go with one.
 * check_project_folder expands "~", resolves the path and then tests it against the home folder,
 * the system folders and the data directory; check_new_project_folder adds the test against
 * folders already taken. Paths are compared in resolved form, so a link cannot stand for a
 * different folder. The functions change nothing on disk.
 */
#include "coord/folders.hpp"

#include "app/project.hpp"
#include "bridge/tool_paths.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

namespace {

// Top folders of the system that no project may live in, as the refusal names them.
constexpr std::string_view system_tops[] = {"bin",  "boot", "dev",  "etc",  "lib…", "opt", "proc",
                                            "root", "run",  "sbin", "snap", "sys",  "usr", "var"};
// The usual places for the user's own folders: a project lives below them, never in their top.
constexpr std::string_view shared_tops[] = {"home", "media", "mnt", "srv", "tmp"};

// Expects a lower-case name. The prefix test covers lib, lib64 and the like, so the table's "lib…"
// entry serves only the refusal text.
bool system_top(std::string_view first) {
  if (starts_with(first, "lib") || first == "lost+found") return true;
  for (auto t : system_tops)
    if (first == t) return true;
  return false;
}

bool shared_top(std::string_view first) {
  for (auto t : shared_tops)
    if (first == t) return true;
  return false;
}

std::string system_folder_refusal(std::string_view first) {
  std::vector<std::string> names;
  for (auto t : system_tops) names.push_back("/" + std::string(t));
  return fill_positional(tr("ใช้โฟลเดอร์นี้เป็นโฟลเดอร์โปรเจกต์ไม่ได้ เพราะอยู่ใน /{} ซึ่งเป็นโฟลเดอร์ของระบบ (โฟลเดอร์ของระบบคือ "
                            "{}) เลือกโฟลเดอร์ของงานเอง เช่น ~/Projects/ชื่อโปรเจกต์",
                            "That folder cannot be a project folder: it lies in /{}, a system folder (the system "
                            "folders are {}). Choose a folder of its own, e.g. ~/Projects/name"),
                         {std::string(first), join(names, ", ")});
}

}  // namespace

// Texts that do not give a full path get the full-path message, places that are not allowed get
// the refusal. An empty `home` refuses even an absolute folder, since the home rules could not be
// applied.
Result<fs::path> check_project_folder(std::string_view folder, const std::string& home, const fs::path& data_dir) {
  std::string full_path =
      tr("โฟลเดอร์ต้องเป็น path เต็ม เช่น ~/Projects/ชื่อโปรเจกต์", "The folder must be a full path, e.g. ~/Projects/name");
  std::string refused = tr("ใช้โฟลเดอร์นี้เป็นโฟลเดอร์โปรเจกต์ไม่ได้ เลือกโฟลเดอร์ของงานเอง เช่น ~/Projects/ชื่อโปรเจกต์",
                           "That folder cannot be a project folder. Choose a folder of its own, e.g. ~/Projects/name");
  std::string text = trim_unicode(folder);
  if (text.empty()) return fail(full_path);
  fs::path path;
  if (text == "~")
    path = home;
  else if (starts_with(text, "~/") || starts_with(text, "~\\"))
    path = fs::path(home) / text.substr(2);
  else
    path = text;
  if (home.empty() || !path.is_absolute()) return fail(full_path);
  // Looks at the path as written, before resolving would fold "." and ".." away.
  for (const auto& part : path)
    if (part == "." || part == "..") return fail(refused);
  fs::path resolved = bridge::resolve_path(path);
  fs::path home_resolved = bridge::resolve_path(home);
  // Home lying inside the candidate means the candidate is home or above it: with home /home/u,
  // both /home/u and /home are refused.
  if (app::lies_inside(home_resolved, resolved) || resolved == resolved.root_path()) return fail(refused);
  // Tested before the system folders, so a home below one of them still works: with home /root,
  // /root/app is accepted although "root" is a system top. Only the first part below home counts:
  // ~/.config/app is refused, ~/work/.app is not.
  if (app::lies_inside(resolved, home_resolved)) {
    auto rel = resolved.lexically_relative(home_resolved);
    std::string first = rel.begin() != rel.end() ? rel.begin()->string() : "";
    if (starts_with(first, ".") || first == "Library" || first == "AppData") return fail(refused);
  } else {
    auto rel = resolved.relative_path();
    if (rel.empty()) return fail(refused);
    // Named as the owner wrote it when that is a system folder (a link such as /lib64 resolves elsewhere).
    const std::string given = path.relative_path().empty() ? "" : path.relative_path().begin()->string();
    // The resolved name is checked as well as the given one: a link /data to /usr/share passes as
    // "data" and is refused as "usr".
    const std::string first = rel.begin()->string();
    if (system_top(ascii_lower(given))) return fail(system_folder_refusal(given));
    if (system_top(ascii_lower(first))) return fail(system_folder_refusal(first));
    // Refuses /tmp itself but lets /tmp/app through.
    if (shared_top(ascii_lower(first)) && std::next(rel.begin()) == rel.end()) return fail(refused);
  }
  // Both directions count: the project may neither sit in the data directory nor contain it.
  fs::path data_resolved = bridge::resolve_path(data_dir);
  if (app::lies_inside(resolved, data_resolved) || app::lies_inside(data_resolved, resolved)) return fail(refused);
  std::error_code ec;
  // A folder that does not exist yet passes; folder_status tells the owner the app creates it.
  auto st = fs::status(resolved, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st))
    return fail(tr("มีไฟล์ชื่อนี้อยู่แล้ว (ไม่ใช่โฟลเดอร์)", "A file (not a folder) already has that name"));
  return resolved;
}

Result<fs::path> check_new_project_folder(std::string_view folder, const std::string& home, const fs::path& data_dir,
                                          const std::vector<config::Team>& teams) {
  // Must come first, as find_team_by_folder compares with a resolved path.
  fs::path resolved = TRY(check_project_folder(folder, home, data_dir));
  if (const config::Team* other = find_team_by_folder(teams, resolved))
    return fail(replace_all(
        tr("โฟลเดอร์นี้เป็นของโปรเจกต์ “{name}” อยู่แล้ว", "That folder is already the folder of the project “{name}”"),
        "{name}", other->name));
  return resolved;
}

std::string folder_status(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return tr("ยังไม่มี แอปจะสร้างให้", "not there yet: the app creates it");
  size_t n = 0;
  // Counting stops at 1000 entries, so a huge folder costs little; from 1000 on the text says
  // "1000+".
  for (; it != fs::directory_iterator() && n < 1000; it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  if (n == 0) return tr("มีอยู่แล้ว ว่างเปล่า", "exists, empty");
  return replace_all(tr("มีอยู่แล้ว มี {n} รายการ", "exists, {n} items"), "{n}",
                     n >= 1000 ? std::string("1000+") : std::to_string(n));
}

std::string safe_folder_name(std::string_view name) {
  std::string out;
  for (char32_t c : utf8_decode(to_valid_utf8(name))) {
    bool control = c < 32 || (c >= 127 && c <= 159);
    // The c < 128 test must precede the cast: U+012F cut to one byte would be 0x2F, a slash. Each
    // bad character becomes one dash, so "a/b:c" gives "a-b-c".
    bool reserved = c < 128 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
    utf8_append(out, control || reserved ? U'-' : c);
  }
  out = trim_unicode(out);
  // Dots are stripped between two trims, so ". My app ." ends as "My app"; a name of dots only
  // gives an empty text.
  size_t a = out.find_first_not_of('.');
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of('.');
  return trim_unicode(out.substr(a, b - a + 1));
}

// `folder` must already be resolved, while each project's cwd is resolved here. The pointer leads
// into `teams` and lasts only as long as that vector is unchanged.
const config::Team* find_team_by_folder(const std::vector<config::Team>& teams, const fs::path& folder,
                                        std::string_view leave_out) {
  for (const auto& t : teams) {
    if (!leave_out.empty() && t.id == leave_out) continue;
    std::string cwd = trim_unicode(t.cwd);
    if (cwd.empty()) continue;
    if (bridge::resolve_path(cwd) == folder) return &t;
  }
  return nullptr;
}

// The first 8 characters of a UUID stand before its first dash. The id is not added to `taken`; a
// caller drawing several must insert each one itself.
std::string new_short_id(const std::set<std::string>& taken) {
  for (;;) {
    std::string id = random_uuid().substr(0, 8);
    if (!taken.contains(id)) return id;
  }
}

}  // namespace molvane::coord
