/*
 * Does the page's file work inside a project folder: writing, attaching, listing, showing images,
 * creating, renaming and moving to the Trash. A path from the page is first resolved and held
 * against the project folder, here by resolve_inside and existing_name or by the project helpers,
 * and only then acted on. Reads follow links to their real place, while renaming and trashing act
 * on the name itself. Failures come back as texts for the owner. Nothing is cached between calls;
 * the folder is looked up anew in each.
 */
#include "files/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "app/facts.hpp"
#include "app/project.hpp"
#include "core/crypto.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "files/project.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "frame/process.hpp"

namespace molvane::files {

namespace {

// Applied after sorting, so what is cut off is the end of the list: files before folders.
constexpr size_t max_listing = 2000;
constexpr uint64_t max_image_bytes = 5ull * 1024 * 1024;

std::string outside_text() { return tr("อยู่นอกโฟลเดอร์โปรเจกต์", "Outside the project folder"); }
std::string exists_text() { return tr("มีชื่อนี้อยู่แล้ว", "That name already exists"); }
std::string too_large_text() { return tr("ไฟล์ใหญ่กว่า 40 MB", "The file is larger than 40 MB"); }

// Gives -1 for anything outside the standard alphabet, "=" included; the decoder handles padding
// before it asks.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The new modification time goes back with the path, so the page can give it as `expected_mtime`
// with its next write.
Json write_answer(const fs::path& target) { return Json{{"path", path_text(target)}, {"mtime", mtime_ms(target)}}; }

enum class Missing { folder, file };

// A path the page names, leading "/" removed, resolved and kept inside the (canonical) project folder.
Result<fs::path> resolve_inside(const std::string& folder, std::string_view path, Missing missing, bool allow_root) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // With the leading "/" gone the join stays under the folder; "/p" joined with "/etc" would be
  // just "/etc". Links and ".." are resolved before the check, which then judges the real place.
  auto real = canonical_text(fs::path(folder) / fs::path(path));
  if (!real)
    return fail(missing == Missing::folder ? tr("ไม่พบโฟลเดอร์", "Folder not found") : tr("ไม่พบไฟล์", "File not found"));
  if (!app::lies_inside(fs::path(*real), fs::path(folder))) return fail(outside_text());
  // Refuses the project folder itself where the caller would act on the entry, not look into it.
  if (!allow_root && *real == folder) return fail(outside_text());
  return fs::path(*real);
}

// An existing entry the page names, for acting on the name itself: its folder is resolved and kept
// inside the project, its last part is not followed, so a link is moved, never what it leads to.
Result<fs::path> existing_name(app::AppState& state, std::string_view team, std::string_view path) {
  const std::string folder = TRY(existing_project_folder(state, team));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Takes out "." and ".." by text alone: "a/./b/../c" becomes "a/c".
  fs::path given = fs::path(path).lexically_normal();
  while (!given.empty() && given.filename().empty()) given = given.parent_path();  // "a/b/"
  const fs::path name = given.filename();
  // Such a path has no last part that could be kept unfollowed, so the whole is resolved; an empty
  // path leads to the project folder and is refused.
  if (name.empty() || name == "." || name == "..") return resolve_inside(folder, path, Missing::file, false);
  // The project folder is allowed as the parent: "notes.txt" has an empty parent path, which
  // resolves to the folder itself.
  fs::path parent = TRY(resolve_inside(folder, given.parent_path().string(), Missing::file, true));
  fs::path entry = parent / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(entry, ec))) return fail(tr("ไม่พบไฟล์", "File not found"));
  return entry;
}

// Does not follow links, so a link that leads nowhere still counts as a name in use.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Path characters a .trashinfo keeps as they are; the rest is %-escaped.
std::string trash_escape(std::string_view path) { return percent_encode(path, "/-._~"); }

}  // namespace

// Takes only canonical base64: whole groups of four, padding at the very end, no blanks or line
// breaks. Empty text gives empty bytes. The messages name the offending byte and its offset.
Result<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("Invalid input length: {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      const bool last_group = i + 4 == text.size();
      // "=" may stand only third or fourth in the last group. Anywhere else it falls through to
      // base64_value, gets -1 and is reported as invalid padding.
      if (c == '=' && last_group && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A symbol after padding fails here too, as in "TQ=A".
      if (pad > 0 || (v[k] = base64_value(c)) < 0)
        return fail(c == '=' ? std::string("Invalid padding")
                             : fmt::format("Invalid symbol {}, offset {}.",
                                           static_cast<int>(static_cast<unsigned char>(c)), i + k));
    }
    // Four 6-bit values make 24 bits: "TWE=" has 19, 22, 4 and a padded 0, giving 0x4D6100 and so
    // the two bytes "Ma". "TWF=" gives 0x4D6140, whose low byte is not zero, and is refused below.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Unused low bits of the last symbol must be zero, so each text has one decoding.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<int>(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<Json> write_project_file(app::AppState& state, std::string_view team, std::string_view path,
                                std::string_view content, std::optional<uint64_t> expected_mtime) {
  fs::path target = TRY(app::project_write_path(state, team, path));
  // Without an expected time nothing is compared. A file that is no longer found gives no time
  // either, so the write goes ahead and makes it again.
  std::optional<uint64_t> found = expected_mtime ? mtime_ms_if_found(target) : std::nullopt;
  if (found && *found != *expected_mtime)
    return fail(tr("CHANGED: ไฟล์ถูกแก้จากที่อื่นหลังจากที่คุณเปิด (อาจเป็นสมาชิกในทีม)",
                   "CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)"));
  TRY(app::write_in_project(state, team, target, content));
  return write_answer(target);
}

Result<Json> write_project_file_b64(app::AppState& state, std::string_view team, std::string_view path,
                                    std::string_view data) {
  fs::path target = TRY(app::project_write_path(state, team, path));
  // Decoded in full before writing, so malformed data leaves an existing file as it was.
  std::string bytes = TRY(decode_base64_strict(data));
  TRY(app::write_in_project(state, team, target, bytes));
  return write_answer(target);
}

Result<fs::path> attachments_dir(app::AppState& state, std::string_view team) {
  auto folder = app::project_folder(state, team);
  if (!folder)
    return fail(tr("ไม่พบโฟลเดอร์โปรเจกต์ (สร้างโฟลเดอร์ก่อน)", "Project folder not found (create the folder first)"));
  fs::path dir = fs::path(*folder) / ".molvane" / "attachments";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // A ".molvane" that links out of the project never takes an attachment out with it.
  auto real = canonical_text(dir);
  if (!real || !app::lies_inside(fs::path(*real), fs::path(*folder))) return fail(outside_text());
  // Without it the attachments show in git status; the folder works all the same.
  if (!exists_at(dir / ".gitignore"))
    log_failed_write("attachments/.gitignore", app::write_in_project(state, team, dir / ".gitignore", "*\n"));
  return dir;
}

// Makes one file name out of a wished one, with a number from the clock in front. At
// 1,700,000,123,456 ms "photo.png" becomes "123456-photo.png". The number repeats after about 28
// hours. Because of it the name never starts with the wished text's own dot, so ".." cannot come
// out as a whole name.
fs::path attachment_file_path(const fs::path& folder, std::string_view wished, uint64_t now_ms) {
  std::string cleaned;
  // Letters and digits of any script are what a member's slug keeps; ".", "_" and the blank stay too.
  for (char32_t c : utf8_decode(wished)) {
    std::string one;
    utf8_append(one, c);
    // U+FFFD is ruled out on its own, so undecodable input turns into "_".
    bool keep = c == '.' || c == '_' || c == ' ' || (c != 0xFFFD && slug(one) == one);
    if (keep)
      cleaned += one;
    else
      cleaned.push_back('_');
  }
  cleaned = trim_unicode(cleaned);
  // Reached when the wish was empty or held only blanks.
  if (cleaned.empty()) cleaned = "file";
  return folder / (std::to_string(now_ms % 100'000'000) + "-" + cleaned);
}

Result<std::string> save_attachment(app::AppState& state, std::string_view team, std::string_view name,
                                    std::string_view data) {
  fs::path dir = TRY(attachments_dir(state, team));
  std::string bytes = TRY(decode_base64_strict(data));
  // The limit is on the decoded bytes, which are about a quarter fewer than the base64 text.
  if (bytes.size() > max_attachment_bytes) return fail(too_large_text());
  fs::path target = attachment_file_path(dir, name, facts_of(state).clock->now_ms());
  TRY(app::write_in_project(state, team, target, bytes));
  return ".molvane/attachments/" + path_text(target.filename());
}

// Attaches a file by its path on this computer. One already in the project is not copied; its path
// relative to the project is the answer. One from outside is copied into the attachments folder
// under a name from attachment_file_path.
Result<std::string> import_attachment(app::AppState& state, std::string_view team, std::string_view path) {
  const std::string folder = TRY(existing_project_folder(state, team));
  auto real = canonical_text(fs::path(path));
  if (!real) return fail(fill_positional(tr("ไม่พบไฟล์: {}", "File not found: {}"), {std::string(path)}));
  std::error_code ec;
  if (fs::is_directory(*real, ec)) return fail(tr("แนบได้เฉพาะไฟล์", "Only files can be attached"));
  if (app::lies_inside(fs::path(*real), fs::path(folder)))
    return to_valid_utf8(fs::path(*real).lexically_relative(folder).generic_string());
  // Checked before the attachments folder is made, so a file that is too large leaves nothing
  // behind.
  uint64_t size = fs::file_size(*real, ec);
  if (ec) return fail(ec.message());
  if (size > max_attachment_bytes) return fail(too_large_text());
  fs::path dir = TRY(attachments_dir(state, team));
  fs::path target = attachment_file_path(dir, path_text(fs::path(*real).filename()), facts_of(state).clock->now_ms());
  // Overwriting matters only if the same name is attached again at the same clock number.
  fs::copy_file(*real, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return ".molvane/attachments/" + path_text(target.filename());
}

Result<Json> list_dir(app::AppState& state, std::string_view team, std::string_view path) {
  // One look-up: the project may be removed meanwhile.
  const std::string folder = TRY(existing_project_folder(state, team));
  fs::path dir = TRY(resolve_inside(folder, path, Missing::folder, true));
  struct Entry {
    std::string name;
    std::string key;
    bool dir;
    uint64_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return fail(ec.message());
  // An error on the way ends the loop, and what was read so far is shown.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = to_valid_utf8(it->path().filename().string());
    if (is_skipped_name(name)) continue;
    std::error_code sec;
    // Links are not followed: one to a folder is listed as a plain entry with size 0.
    auto status = it->symlink_status(sec);
    // An entry that vanished since the folder was read is left out; one that vanishes before its
    // size is read stays, with size 0.
    if (sec) continue;
    const bool is_dir = fs::is_directory(status);
    uint64_t size = fs::is_regular_file(status) ? it->file_size(sec) : 0;
    if (sec) size = 0;
    // Sorted by the lower-case name, or by the name as it is when it cannot be lowered.
    entries.push_back({name, unicode_lower(name).value_or(name), is_dir, size});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  // With 1,990 folders and 50 files, all the folders and the first 10 files remain.
  if (entries.size() > max_listing) entries.resize(max_listing);
  Json items = Json::array();
  for (const auto& e : entries) items.push_back(Json{{"name", e.name}, {"dir", e.dir}, {"size", e.size}});
  // The project folder is given as an empty text; lexically_relative would call it ".".
  std::string relative = dir == fs::path(folder) ? std::string() : dir.lexically_relative(folder).generic_string();
  return Json{{"dir", to_valid_utf8(relative)}, {"items", std::move(items)}};
}

Result<std::string> read_image(app::AppState& state, std::string_view team, std::string_view path) {
  std::string resolved = TRY(app::project_read_path(state, team, path));
  std::string name = fs::path(resolved).filename().string();
  auto dot = name.rfind('.');
  // "photo.JPG" gives "jpg". A name whose only dot comes first, such as ".png", has no extension
  // and is refused as not an image.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(name.substr(dot + 1));
  std::string type = ext == "jpg" || ext == "jpeg" ? "image/jpeg"
                     : ext == "png"                ? "image/png"
                     : ext == "gif"                ? "image/gif"
                     : ext == "webp"               ? "image/webp"
                                                   : "";
  if (type.empty()) return fail(tr("ไม่ใช่ไฟล์รูปภาพ", "Not an image file"));
  std::error_code ec;
  uint64_t size = fs::file_size(resolved, ec);
  if (ec) return fail(ec.message());
  // Checked before reading, so a huge file never enters memory; at the limit the base64 text alone
  // is 6,990,508 characters.
  if (size > max_image_bytes) return fail(tr("รูปใหญ่เกิน 5 MB", "The image is over 5 MB"));
  std::string bytes = TRY(read_file(resolved));
  return "data:" + type + ";base64," + base64_encode(bytes);
}

Result<void> create_path(app::AppState& state, std::string_view team, std::string_view path, bool dir) {
  fs::path target = TRY(app::project_write_path(state, team, path));
  // Needed for folders above all: create_directories reports no error when the folder is already
  // there.
  if (exists_at(target)) return fail(exists_text());
  if (dir) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    return ok();
  }
  // O_EXCL makes the check and the creation one step, so a file that appeared after the look above
  // is not opened or changed.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return fail(errno == EEXIST ? exists_text() : errno_text(errno));
  return ok();
}

Result<void> rename_path(app::AppState& state, std::string_view team, std::string_view from, std::string_view to) {
  fs::path source = TRY(existing_name(state, team, from));
  fs::path target = TRY(app::project_write_path(state, team, to));
  // rename() would silently replace an existing file, so a name in use is refused first.
  if (exists_at(target)) return fail(exists_text());
  if (::rename(source.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
  return ok();
}

// $XDG_DATA_HOME counts only as an absolute path; a relative or empty one is passed over for the
// home folder.
fs::path home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return fs::path(data) / "Trash";
  std::string home = home_dir();
  return fs::path(home.empty() ? "/" : home) / ".local" / "share" / "Trash";
}

Result<void> move_to_trash(const fs::path& path, const fs::path& trash_root) {
  TRY(trash_named(path, trash_root));
  return ok();
}

// Moves one entry into a Trash folder and gives the name it got there, which can differ from its
// own. The record in "info" is written first and the entry moved after; each failure in between
// removes the record again, so none is left pointing at nothing.
Result<std::string> trash_named(const fs::path& path, const fs::path& trash_root) {
  std::error_code ec;
  fs::create_directories(trash_root / "files", ec);
  fs::create_directories(trash_root / "info", ec);
  if (ec) return fail(ec.message());
  // The entry is looked at with lstat, since a link itself is moved, but the Trash with stat,
  // since its folder may be a link to another disk. rename() cannot cross file systems, so unequal
  // devices are refused before a record is made.
  struct stat here{}, there{};
  if (::lstat(path.c_str(), &here) != 0) return fail(errno_text(errno));
  if (::stat((trash_root / "files").c_str(), &there) != 0) return fail(errno_text(errno));
  if (here.st_dev != there.st_dev)
    return fail(tr("ไฟล์อยู่คนละดิสก์กับถังขยะ จึงย้ายไปถังขยะไม่ได้ (ลบเองหรือย้ายด้วยตัวจัดการไฟล์)",
                   "it lies on another file system than the Trash, so it cannot be moved there (delete it or "
                   "use the file manager)"));
  const std::string base = path_text(path.filename());
  time_t now = ::time(nullptr);
  struct tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info = "[Trash Info]\nPath=" + trash_escape(path.string()) + "\nDeletionDate=" + date + "\n";
  // The .trashinfo is made first with O_EXCL: it claims the name, even against another program.
  for (int n = 1; n < 10'000; ++n) {
    // "a.txt" is tried first, then "a.txt.2", "a.txt.3" and so on.
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    fs::path info_path = trash_root / "info" / (name + ".trashinfo");
    UniqueFd fd(::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      // The name is taken in this Trash, so the next number is tried; any other error ends the
      // attempt.
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    if (!write_all(fd.get(), info)) {
      ::unlink(info_path.c_str());
      return fail(errno_text(errno));
    }
    fd.reset();
    fs::path dest = trash_root / "files" / name;
    // An entry may lie in "files" without a record. The rename would replace it, so the claim is
    // given up and the next number tried.
    if (exists_at(dest)) {
      ::unlink(info_path.c_str());
      continue;
    }
    if (::rename(path.c_str(), dest.c_str()) != 0) {
      // Kept aside because unlink may change errno before the message is made.
      int err = errno;
      ::unlink(info_path.c_str());
      return fail(errno_text(err));
    }
    return name;
  }
  // Reached only when all 9,999 names were taken.
  return fail(errno_text(EEXIST));
}

Result<void> trash_path(app::AppState& state, std::string_view team, std::string_view path) {
  // Resolved by name, so trashing a link leaves its target in place.
  fs::path target = TRY(existing_name(state, team, path));
  if (auto moved = move_to_trash(target, home_trash()); !moved)
    return fail(tr("ย้ายไปถังขยะไม่ได้:", "Could not move to Trash:") + " " + moved.error());
  return ok();
}

// Gives 0 for each failure: no project folder, no such file, or a place outside the project.
uint64_t file_mtime(app::AppState& state, std::string_view team, std::string_view path) {
  auto folder = app::project_folder(state, team);
  if (!folder) return 0;
  // The page names files from the project folder ("/src/a.ts"); a full path into the project is
  // taken as it is.
  fs::path given(path);
  // With the project at "/p", "/p/src/a.ts" is used as given, while "/src/a.ts" lies outside it
  // and is joined to "/p/src/a.ts". Normalising first keeps "/p/../x" from passing as a path
  // inside.
  if (!given.is_absolute() || !app::lies_inside(given.lexically_normal(), fs::path(*folder))) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    given = fs::path(*folder) / fs::path(path);
  }
  auto real = canonical_text(given);
  // Checked again on the resolved path, because a link inside the project can lead out of it.
  if (!real || !app::lies_inside(fs::path(*real), fs::path(*folder))) return 0;
  return mtime_ms(*real);
}

}  // namespace molvane::files
