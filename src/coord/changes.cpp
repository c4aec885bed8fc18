/*
 * Keeps a list of change notes for each design screen in one JSON file per project, keyed by the
 * screen's file name. serve_changes checks the request first, then reads, edits and writes inside
 * one change() call, so that requests for different screens do not lose each other's entries.
 * parse_change_items turns raw items into trimmed, length-limited records; an empty result removes
 * the screen's entry. read_screen_changes separates a missing file, which counts as an empty
 * object, from an unreadable one, which stops the edit.
 */
#include "coord/changes.hpp"

#include <cerrno>
#include <fstream>
#include <optional>

#include "config/config.hpp"
#include "coord/ask.hpp"
#include "coord/plan.hpp"
#include "coord/state.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "runner/seams.hpp"

namespace molvane::coord {

using app::AppState;

namespace {

// Trims before cutting, so leading blanks do not use up the limit.
std::string field(const Json& item, std::string_view key, size_t max) {
  return cut_chars(trim_unicode(json_opt_str(item, key).value_or("")), max);
}

// Accepts a bare file name only: separators and a leading dot are refused, which also rules out
// "..". The view is given its length of 3 because the set holds a NUL, which would otherwise end
// the literal early. "Main.HTML" passes, since the ending is compared in lower case.
bool screen_name_ok(const std::string& s) {
  if (s.empty() || s.size() > 200 || s.front() == '.') return false;
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
  std::string lower = ascii_lower(s);
  return ends_with(lower, ".html") || ends_with(lower, ".htm");
}

}  // namespace

// All or nothing: the first bad item fails the call and drops the items already built. Anything
// but an array gives an empty list, so a request without items clears the screen just as an empty
// array does.
Result<Json> parse_change_items(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  size_t n = 0;
  for (const auto& item : items) {
    ++n;
    Json mark = Json::object();
    mark["title"] = field(item, "title", 160);
    mark["before"] = field(item, "before", 1200);
    mark["now"] = field(item, "now", 1200);
    mark["part"] = field(item, "part", 300);
    // Both were trimmed by field, so a title of blanks counts as missing; before and part may stay
    // empty. n counts from 1, so the second item is reported as change 2.
    if (mark["title"].get<std::string>().empty() || mark["now"].get<std::string>().empty())
      return fail(
          replace_all(tr("ข้อ {n}: ต้องมี title และ now", "Change {n}: needs a title and now"), "{n}", std::to_string(n)));
    out.push_back(std::move(mark));
  }
  return out;
}

Result<Json> read_screen_changes(const std::filesystem::path& folder) {
  auto path = folder / "design" / "screens" / "changes.json";
  std::error_code ec;
  // Only a plain "not there" counts as an empty object. If exists itself reports an error, control
  // goes on to the read, because taking that for a missing file could let the next write drop the
  // other screens' entries.
  if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
  auto refuse = [] {
    return fail(tr("อ่าน design/screens/changes.json ไม่ได้หรือไม่ใช่ออบเจกต์ JSON: แก้หรือลบไฟล์นั้นก่อน",
                   "design/screens/changes.json cannot be read or does not hold a JSON object: fix or remove it "
                   "first"));
  };
  auto text = read_file(path);
  if (!text) return refuse();
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return refuse();
  return *doc;
}

Result<std::string> serve_changes(AppState& state, const std::string& team, const std::string& agent,
                                  const Json& body) {
  auto project = team_copy(state, team);
  if (!project) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
  const std::string folder = project->cwd, by = member_name(*project, agent);
  if (trim_unicode(folder).empty()) return fail(tr("โปรเจกต์นี้ยังไม่มีโฟลเดอร์", "This project has no folder yet"));
  const std::string screen = trim_unicode(json_opt_str(body, "screen").value_or(""));
  if (!screen_name_ok(screen))
    return fail(tr("screen ต้องเป็นชื่อไฟล์หน้าจอใน design/screens/ เช่น main.html",
                   "screen must be a screen's file name in design/screens/, e.g. main.html"));
  const std::filesystem::path screens = std::filesystem::path(folder) / "design" / "screens";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(screens / screen, ec))
    return fail(replace_all(tr("ไม่มีหน้าจอ design/screens/{s}: วาดหน้าจอก่อน แล้วค่อยบอกจุดที่แก้",
                               "There is no design/screens/{s}: draw the screen first, then list its changes"),
                            "{s}", screen));
  const Json items = body.is_object() && body.contains("items") ? body["items"] : Json();
  if (items.is_array() && items.size() > 40)
    return fail(
        tr("บอกได้ไม่เกิน 40 ข้อต่อหน้าจอ: รวมข้อที่เล็กเข้าด้วยกัน", "At most 40 changes a screen: put the small ones together"));
  Json marks = TRY(parse_change_items(items));
  const std::string against = cut_chars(trim_unicode(json_opt_str(body, "against").value_or("")), 200);

  // Each call rewrites the whole file: the change is made on the newest copy under the lock and
  // written after it, one writer per file.
  TRY(coord::state_of(state).changes.change(
      screens / "changes.json",
      [&](const std::optional<std::string>& unwritten) -> Result<std::optional<std::string>> {
        Json doc = Json::object();
        // Text still waiting to be written is newer than the file, so the file is read only when
        // there is none. An error from that read leaves through TRY before any new text is
        // produced.
        if (unwritten) {
          if (auto value = parse_json(*unwritten); value && value->is_object()) doc = *value;
        } else {
          doc = TRY(read_screen_changes(folder));
        }
        if (marks.empty()) {
          doc.erase(screen);
        } else {
          Json entry = Json::object();
          entry["against"] = against;
          entry["by"] = by;
          entry["at"] = runner::clock_ms(state);
          entry["items"] = marks;
          // The new entry replaces the screen's earlier one whole; items are not merged.
          doc[screen] = std::move(entry);
        }
        return std::optional<std::string>(dump_pretty(doc) + "\n");
      },
      [](const std::filesystem::path& path, const std::string& text) { return write_in_place(path, text); }));
  if (marks.empty()) return replace_all(tr("ล้างจุดที่แก้ของ {s} แล้ว", "Cleared the changes listed for {s}"), "{s}", screen);
  return replace_all(replace_all(tr("บันทึกจุดที่แก้ {n} ข้อของ {s} แล้ว เจ้าของเห็นเป็นหมุดเลขบนหน้าจอนั้นในหน้าออกแบบ "
                                    "(ส่วนที่หาในหน้าจอไม่เจอจะไม่มีหมุด แต่ยังอยู่ในรายการ)",
                                    "Kept {n} changes for {s}: the owner sees them as numbered marks on that screen "
                                    "in the Design screen (a part not found on the screen gets no mark, but stays in "
                                    "the list)"),
                                 "{n}", std::to_string(marks.size())),
                     "{s}", screen);
}

}  // namespace molvane::coord
