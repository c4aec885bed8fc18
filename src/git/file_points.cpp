/*
 * Looks up earlier versions of one project file in the checkpoint repository and writes an older
 * or chosen version back. A read checks the path, forms an object spec and lets read_point_object
 * measure the object before loading it. Both writers end in keep_then_write, which takes a
 * checkpoint of the present state before the file is touched, so a failed checkpoint leaves the
 * file as it was. A null JSON answer means there is nothing to show; an error means a step could
 * not be carried out.
 */
#include "git/file_points.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"
#include "files/workspace.hpp"
#include "frame/i18n.hpp"

namespace molvane::git {

using app::AppState;

namespace {

Result<void> bad_path() { return fail("bad path"); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A run of blanks counts as one separator and gives no empty field, so "a  b" yields two fields.
// The raw log line and the list of parent ids are both split here.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  std::string field;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (!field.empty()) out.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) out.push_back(std::move(field));
  return out;
}

// A null text says the file did not exist in that version, while an empty string is an empty file.
// Bytes that are not valid UTF-8 are replaced for JSON, so this text is for showing;
// checkpoint_take_back writes from the raw bytes instead.
Json before_answer(const CheckpointRow& row, const std::optional<std::string>& text) {
  Json out = Json::object();
  out["id"] = row.id;
  out["ts"] = row.ts;
  out["meta"] = row.meta;
  out["text"] = text ? Json(to_valid_utf8(*text)) : Json(nullptr);
  return out;
}

// The newest point with `text`; null when there is no point.
Json newest_with(AppState& state, const PointRepo& repo, const std::optional<std::string>& text) {
  auto rows = list_checkpoints(state, repo, 1);
  if (rows.empty()) return nullptr;
  return before_answer(rows.front(), text);
}

Json meta_of(std::string_view label, std::string_view of, std::string_view path) {
  Json meta = Json::object();
  meta["label"] = std::string(label);
  meta["of"] = std::string(of);
  meta["path"] = std::string(path);
  return meta;
}

}  // namespace

Result<void> check_point_path(std::string_view path) {
  // Git could read a leading "-" as an option and a leading ":" as pathspec magic.
  if (path.empty() || path.front() == '-' || path.front() == ':') return bad_path();
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return bad_path();
  // A drive ("C:…"), a root or a UNC start ("/…", "//server/…").
  if (path.front() == '/' || (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':')) return bad_path();
  auto parts = split(path, '/');
  if (parts.front() == ".") return bad_path();
  // Whole parts are compared, so "a..b/c" passes while "a/../b" is refused.
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return bad_path();
  return {};
}

Result<std::optional<std::string>> read_point_object(AppState& state, const PointRepo& repo, std::string_view spec) {
  if (std::all_of(spec.begin(), spec.end(), [](char c) { return c == '0'; })) return std::optional<std::string>{};
  // The size is asked for first, so an oversized object is refused before its content is loaded
  // into memory.
  std::string size_text = TRY(checkpoint_git(state, repo, {"cat-file", "-s", std::string(spec)}));
  auto size = parse_count(trim(size_text));
  if (!size) return fail("bad size");
  if (*size > max_point_object_bytes) return fail("too big");
  std::string bytes = TRY(checkpoint_git(state, repo, {"cat-file", "blob", std::string(spec)}));
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> file_at_point(AppState& state, const PointRepo& repo, std::string_view id,
                                                 std::string_view path) {
  TRY(checkpoint_exists(state, repo, id));
  TRY(check_point_path(path));
  const std::string spec = std::string(id) + ":" + std::string(path);
  // A failing probe is answered as none, not as an error; the point itself was already checked
  // above.
  if (!checkpoint_git(state, repo, {"cat-file", "-e", spec})) return std::optional<std::string>{};
  return read_point_object(state, repo, spec);
}

Result<Json> keep_then_write(AppState& state, std::string_view team, std::string_view path, std::string_view bytes,
                             std::optional<uint64_t> expected_mtime, const Json& meta) {
  PointRepo repo = TRY(checkpoint_repo(state, team, ""));
  if (auto kept = take_checkpoint(state, repo, meta); !kept)
    return fail(tr("เก็บเวอร์ชันปัจจุบันไว้ไม่ได้ จึงไม่ได้แก้ไฟล์",
                   "The version as it is now could not be kept, so the file "
                   "was not changed") +
                " (" + kept.error() + ")");
  return files::write_project_file(state, team, path, bytes, expected_mtime);
}

Result<Json> checkpoint_before(AppState& state, std::string_view team, std::string_view path) {
  PointRepo repo = TRY(checkpoint_repo(state, team, ""));
  TRY(check_point_path(path));
  std::error_code ec;
  // Without a HEAD file no repository has been set up yet, so there is no earlier version: null,
  // not a git error.
  if (!fs::is_regular_file(repo.git_dir / "HEAD", ec)) return Json(nullptr);
  // Stays none when the file cannot be read, which compares below as a file that is missing.
  std::optional<std::string> current;
  if (auto read = read_file(repo.work / std::string(path))) current = std::move(*read);

  // Asks for the newest commit that touched the path: its id and parents on one line, then a raw
  // line with the blob ids before and after. Full ids are needed because they are read as objects,
  // --no-renames shows a renamed file as added, and literal pathspecs keep a name such as
  // "[a].txt" from acting as a pattern.
  std::string log = TRY(checkpoint_git(state, repo,
                                       {"--literal-pathspecs", "log", "-n1", "--format=%H%x1f%P", "--raw",
                                        "--no-renames", "--no-abbrev", "--", std::string(path)}));
  auto lines = output_lines(log);
  auto head_line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  if (head_line == lines.end()) {
    // No point ever recorded the path: a file newer than every point, unless it is missing or kept out.
    if (!current) return Json(nullptr);
    // check-ignore succeeds for an ignored path. Such a file is kept out of the points, so its
    // absence there does not mean it is new.
    if (checkpoint_git(state, repo, {"check-ignore", "-q", "--", std::string(path)})) return Json(nullptr);
    return newest_with(state, repo, std::nullopt);
  }
  size_t sep = head_line->find('\x1f');
  std::string parents = sep == std::string_view::npos ? "" : std::string(head_line->substr(sep + 1));
  auto raw = std::find_if(head_line + 1, lines.end(), [](std::string_view l) { return l.starts_with(':'); });
  if (raw == lines.end()) return fail("bad log");
  auto fields = fields_of(*raw);
  // The fields are old mode, new mode, old id and new id; index 3 is read next, so four are
  // needed.
  if (fields.size() < 4) return fail("bad log");
  // When that change deleted the file, the new id is all zeros and this gives none. If the file is
  // still missing, the two sides are equal and the version before the deletion is shown.
  auto stored = TRY(read_point_object(state, repo, fields[3]));

  // Changed since its recorded version: the newest point holds that version.
  if (stored != current) return newest_with(state, repo, stored);

  // As recorded: the version before that change, at the point before it.
  auto parent_ids = fields_of(parents);
  // The first point has no parent, so no earlier point can be named.
  if (parent_ids.empty()) return Json(nullptr);
  auto old_text = TRY(read_point_object(state, repo, fields[2]));
  std::string row_text =
      TRY(checkpoint_git(state, repo, {"log", "-n1", "--format=%H%x1f%ct%x1f%s", parent_ids.front()}));
  std::string_view line = row_text;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  auto row = checkpoint_row(line);
  if (!row) return Json(nullptr);
  row->id = parent_ids.front();
  return before_answer(*row, old_text);
}

Result<Json> checkpoint_file(AppState& state, std::string_view team, std::string_view id, std::string_view path) {
  PointRepo repo = TRY(checkpoint_repo(state, team, ""));
  auto bytes = TRY(file_at_point(state, repo, id, path));
  if (!bytes) return Json(nullptr);
  return Json(to_valid_utf8(*bytes));
}

Result<Json> checkpoint_take_back(AppState& state, std::string_view team, std::string_view path, std::string_view id,
                                  std::optional<uint64_t> expected_mtime) {
  PointRepo repo = TRY(checkpoint_repo(state, team, ""));
  auto bytes = TRY(file_at_point(state, repo, id, path));
  if (!bytes) return fail(tr("ไฟล์นี้ไม่มีอยู่ที่จุดนั้น", "The file was not there at that point"));
  // The bytes go back as stored, and the point taken first lets the take-back itself be undone.
  return keep_then_write(state, team, path, *bytes, expected_mtime, meta_of("before-restore", id, path));
}

Result<Json> checkpoint_replace(AppState& state, std::string_view team, std::string_view path, std::string_view text,
                                std::string_view from, std::optional<uint64_t> expected_mtime) {
  // The value of from goes into the point's metadata; the text written is the caller's.
  return keep_then_write(state, team, path, text, expected_mtime, meta_of("before-choice", from, path));
}

}  // namespace molvane::git
