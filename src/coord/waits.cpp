/*
 * Lets a member end its turn and be woken by a message once a log file shows a given text or the
 * time is up. serve_wake checks and stores a wait; watch_waits runs check_waits every 10 seconds,
 * which scans each log on from where it last stopped and posts a message for each wait that is
 * over. The list is shared, loaded from run/waits.json on first use and changed through
 * update_waits, which edits under the lock and saves after it. Scan positions are kept in memory
 * only, so after a restart each log is read from its beginning.
 */
#include "coord/waits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "app/project.hpp"
#include "bridge/tool_paths.hpp"
#include "coord/state.hpp"
#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"
#include "frame/process.hpp"
#include "runner/log.hpp"
#include "runner/queue.hpp"

namespace molvane::coord {

namespace fs = std::filesystem;

namespace {

// The refusal text in serve_wake spells out this 3, so change them together.
constexpr size_t max_waits = 3;
// check_waits also cuts these lines to 3000 characters in all, so long lines can leave fewer than
// 30.
constexpr size_t tail_lines = 30;
constexpr int64_t pass_ms = 10'000;

fs::path waits_file(const fs::path& data_dir) { return data_dir / "run" / "waits.json"; }

Json wait_json(const coord::Wait& w) {
  return Json{{"team", w.team}, {"agent", w.agent}, {"path", w.path},        {"until", w.until},
              {"note", w.note}, {"since", w.since}, {"deadline", w.deadline}};
}

// `since` is part of the key, so a wait registered again on the same file gets its own scan
// position and starts from the beginning of the log.
std::string wait_key(const coord::Wait& w) {
  return w.team + "\n" + w.agent + "\n" + w.path + "\n" + w.until + "\n" + std::to_string(w.since);
}

// The log may not exist yet when the wait is registered, and canonical fails for a missing file.
// Its folder is then resolved and the name put back: for a missing /tmp/build/out.log, /tmp/build
// is resolved and out.log appended.
fs::path canonical_or_parent(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (!ec) return c;
  fs::path parent = fs::canonical(path.parent_path(), ec);
  if (!ec) return parent / path.filename();
  return path;
}

// The canonical folders a wait of the member may point into; missing ones left out.
std::vector<fs::path> allowed_folders(app::AppState& state, const std::string& team, const std::string& agent) {
  std::vector<fs::path> candidates = {fs::temp_directory_path(), "/tmp", "/private/tmp"};
  if (auto folder = app::project_folder(state, team)) candidates.emplace_back(*folder);
  // The member's own working folder is allowed beside the project's. The text is copied out
  // because the pointers into the config must not be used after the lock is released.
  std::string own = facts_of(state).config.with([&](config::Config& c) {
    const config::Team* t = config::find_team(c.teams, team);
    const config::Agent* a = t ? config::find_member(t->agents, agent) : nullptr;
    return a ? trim_unicode(a->cwd) : std::string();
  });
  if (!own.empty()) candidates.emplace_back(own);
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    std::error_code ec;
    // Resolved like the paths they are compared with: on macOS /tmp is a link to /private/tmp, so
    // a resolved log path would not lie inside a plain "/tmp".
    fs::path r = fs::canonical(c, ec);
    if (!ec) out.push_back(r);
  }
  return out;
}

bool path_allowed(const fs::path& resolved, const std::vector<fs::path>& folders) {
  for (const auto& f : folders)
    if (app::lies_inside(resolved, f)) return true;
  return false;
}

// Reads on from `offset` and says whether a whole line (or the unterminated last piece) holds
// `until`; `offset` moves to the start of the last unterminated piece. Fails when the file can't be
// read.
// A plain file opened for reading, with its size.
Result<std::pair<UniqueFd, uint64_t>> open_log(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  struct stat st{};
  // Tested on the open descriptor, so the file checked is the one read afterwards. A folder can be
  // opened for reading without an error and is caught here.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file");
  return std::pair<UniqueFd, uint64_t>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

Result<bool> scan_for(const fs::path& path, const std::string& until, uint64_t& offset) {
  auto [file, size] = TRY(open_log(path));
  int fd = file.get();
  if (size < offset) offset = 0;  // the log started over
  // Kept across reads, so a line split between two buffers is still searched whole.
  std::string line;
  uint64_t line_start = offset;
  uint64_t pos = offset;
  bool found = false;
  char buf[65536];
  while (!found) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(pos));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (buf[i] == '\n') {
        if (line.find(until) != std::string::npos) found = true;
        line.clear();
        line_start = pos + static_cast<uint64_t>(i) + 1;
      } else if (line.size() < 1'000'000) {
        // Only the first million bytes of a line are kept, which bounds the memory for a log
        // without line feeds; a match must lie within them.
        line += buf[i];
      }
    }
    pos += static_cast<uint64_t>(n);
  }
  // A log may end without a line feed, so its last piece is searched as well.
  if (!found && !line.empty() && line.find(until) != std::string::npos) found = true;
  // Back to the start of the unfinished line, not to the end of the file. If the log ends in "exi"
  // now and that line later reads "exit=0", the next scan reads it again from its first letter and
  // finds "exit=".
  offset = line_start;
  return found;
}

// The last `count` lines of the file (a CR before a line feed dropped), read from its end.
Result<std::vector<std::string>> last_lines(const fs::path& path, size_t count) {
  auto [file, end] = TRY(open_log(path));
  int fd = file.get();
  std::string chunk;
  uint64_t start = end;
  // Enough line feeds for `count` lines plus the one ending the last line.
  while (start > 0 && static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n')) <= count) {
    uint64_t step = std::min<uint64_t>(start, 65536);
    start -= step;
    std::string block(step, '\0');
    ssize_t n = ::pread(fd, block.data(), step, static_cast<off_t>(start));
    if (n < 0) return fail(errno_text(errno));
    // The file may have shrunk since its size was taken; the unread rest of the block is cut off.
    block.resize(static_cast<size_t>(n));
    chunk = block + chunk;
  }
  // Converted only after the blocks are joined, so a character split between two blocks is whole
  // again.
  std::vector<std::string> lines = split(to_valid_utf8(chunk), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());  // the first piece may be cut
  for (auto& l : lines)
    if (l.ends_with('\r')) l.pop_back();
  // For count = 30 the loop stops at 31 or more line feeds. With exactly 31 and one at the end, 31
  // pieces remain after the empty one is dropped, and 30 whole lines after the cut one; any
  // surplus goes from the front.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

// One entry with a missing field, or with a negative or fractional time, refuses the whole list.
std::optional<std::vector<coord::Wait>> parse_waits_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<coord::Wait> out;
  for (const auto& v : *value) {
    if (!v.is_object()) return std::nullopt;
    for (const char* k : {"team", "agent", "path", "until", "note"})
      if (!v.contains(k) || !v[k].is_string()) return std::nullopt;
    for (const char* k : {"since", "deadline"})
      if (!v.contains(k) || !v[k].is_number_unsigned()) return std::nullopt;
    // Filled by position, so this order must follow the fields of Wait; two swapped texts would
    // still compile.
    out.push_back({v["team"], v["agent"], v["path"], v["until"], v["note"], v["since"].get<uint64_t>(),
                   v["deadline"].get<uint64_t>()});
  }
  return out;
}

// One writer at a time, with no lock held while it writes; the newest list lands last.
void save_waits(app::AppState& state) {
  State& cs = coord::state_of(state);
  // The callback reads the list when it runs, so it writes the list of that moment, not the one
  // its caller saw.
  save_newest(cs.waits_saves, [&] {
    Json arr = Json::array();
    {
      auto waits = cs.waits.lock();
      // A list not loaded yet would be written as an empty one. update_waits loads it before it
      // saves, so save through there.
      for (const auto& w : waits->value_or(std::vector<coord::Wait>{})) arr.push_back(wait_json(w));
    }
    log_failed_write("waits.json", replace_document(
                                       waits_file(facts_of(state).data_dir), dump_compact(arr),
                                       [](std::string_view old) { return parse_waits_text(old).has_value(); },
                                       facts_of(state).clock->now_ms()));
  });
}

}  // namespace

// A file that is missing or does not parse gives an empty list, not an error.
std::vector<coord::Wait> read_waits_file(const fs::path& data_dir) {
  auto text = read_file(waits_file(data_dir));
  if (!text) return {};
  return parse_waits_text(*text).value_or(std::vector<coord::Wait>{});
}

// `edit` runs with the list locked, so keep slow work such as reading logs or posting messages out
// of it.
void update_waits(app::AppState& state, const std::function<void(std::vector<coord::Wait>&)>& edit) {
  bool changed = false;
  {
    auto waits = coord::state_of(state).waits.lock();
    if (!*waits) *waits = read_waits_file(facts_of(state).data_dir);
    std::vector<coord::Wait> before = **waits;
    edit(**waits);
    // Compared by value, so an edit that changes nothing writes no file.
    changed = before != **waits;
  }
  if (changed) save_waits(state);
}

// Goes through update_waits for its loading on first use; the edit only copies, so nothing is
// saved.
std::vector<coord::Wait> waits_snapshot(app::AppState& state) {
  std::vector<coord::Wait> out;
  update_waits(state, [&](std::vector<coord::Wait>& w) { out = w; });
  return out;
}

Result<std::string> serve_wake(app::AppState& state, const std::string& team, const std::string& agent,
                               const Json& body) {
  std::string given = trim_unicode(json_str(body, "path"));
  if (given.empty()) return fail(tr("ต้องบอก path ของไฟล์ log", "Give the path of the log file"));
  fs::path path = given;
  if (!path.is_absolute()) {
    auto folder = app::project_folder(state, team);
    if (!folder) return fail(tr("ไม่พบโปรเจกต์", "Project not found"));
    // A relative path is taken from the project's folder, even when the member has a working
    // folder of its own.
    path = fs::path(*folder) / path;
  }
  std::vector<fs::path> folders = allowed_folders(state, team, agent);
  // ".." is refused wherever it stands, so "logs/../run.log" fails although it leads back into the
  // project.
  bool dotdot = false;
  for (const auto& part : path)
    if (part == "..") dotdot = true;
  // Links are followed before the check, so a link inside /tmp cannot lead the watcher elsewhere.
  if (dotdot || !path_allowed(canonical_or_parent(path), folders))
    return fail(tr("รอได้เฉพาะไฟล์ในโปรเจกต์หรือในโฟลเดอร์ชั่วคราว (/tmp)",
                   "Only a file inside the project or in a temporary folder (/tmp) can be waited on"));
  std::string until = trim_unicode(json_str(body, "until"));
  // The default matches a line such as "exit=0" as well as "exit=1", so the wait ends whether the
  // run worked or failed.
  if (until.empty()) until = "exit=";
  uint64_t minutes = 60;
  // A missing, negative, fractional or text value leaves 60 minutes; 0 becomes 1 and 1000 becomes
  // 240.
  if (body.contains("timeout_min") && body["timeout_min"].is_number_integer()) {
    if (body["timeout_min"].is_number_unsigned())
      minutes = std::clamp<uint64_t>(body["timeout_min"].get<uint64_t>(), 1, 240);
    else if (body["timeout_min"].get<int64_t>() >= 0)
      minutes = std::clamp<uint64_t>(static_cast<uint64_t>(body["timeout_min"].get<int64_t>()), 1, 240);
  }
  std::string note = cut_chars(trim_unicode(json_str(body, "note")), 300);
  uint64_t since = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  // The path is stored without following its links, because check_waits resolves it anew on each
  // pass. Times are in milliseconds: 60 minutes put the deadline 3,600,000 after `since`.
  coord::Wait wait{team, agent, path.string(), until, note, since, since + minutes * 60'000};
  bool full = false;
  update_waits(state, [&](std::vector<coord::Wait>& waits) {
    // A new wait on the same file replaces the old one. It is removed before the count, so a
    // member with 3 waits can still renew one of them.
    std::erase_if(waits,
                  [&](const coord::Wait& w) { return w.team == team && w.agent == agent && w.path == wait.path; });
    size_t mine = static_cast<size_t>(std::count_if(
        waits.begin(), waits.end(), [&](const coord::Wait& w) { return w.team == team && w.agent == agent; }));
    if (mine >= max_waits)
      full = true;
    else
      waits.push_back(wait);
  });
  if (full) return fail(tr("รอได้ครั้งละไม่เกิน 3 ไฟล์ต่อสมาชิก", "A member can wait on at most 3 files at a time"));
  runner::append_event(
      state, team, agent, "info",
      replace_all(tr("รอให้ {path} จบ แล้วจะปลุกให้ทำต่อ", "Waiting for {path} to end; the member is woken then"), "{path}",
                  wait.path),
      Json{{"wait", wait.path}, {"until", until}, {"minutes", minutes}});
  std::string text =
      tr("จะปลุกคุณพร้อมท้าย log เมื่อมีบรรทัดที่มี \"{until}\" ใน {path} (หรือเมื่อครบ {min} นาที) จบรอบนี้ได้เลย อย่ารอในลูป",
         "You are woken with the end of the log when a line with \"{until}\" is in {path} (or after "
         "{min} minutes). End this turn now; do not wait in a loop");
  return replace_all(replace_all(replace_all(text, "{until}", until), "{path}", wait.path), "{min}",
                     std::to_string(minutes));
}

void check_waits(app::AppState& state) {
  // A copy, so logs are read without the list locked; a wait added meanwhile is seen on the next
  // pass.
  std::vector<coord::Wait> waits = waits_snapshot(state);
  if (waits.empty()) return;
  uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, facts_of(state).clock->now_ms()));
  struct Fired {
    coord::Wait wait;
    std::string text;
  };
  std::vector<Fired> fired;
  for (const auto& w : waits) {
    std::string key = wait_key(w);
    // A wait without a position starts at 0, so text already in the log when the wait was
    // registered counts too.
    uint64_t offset =
        coord::state_of(state).wait_offsets.with([&](auto& m) { return m.contains(key) ? m[key] : uint64_t{0}; });
    // Checked again before reading: the path may have become a link to somewhere else since.
    fs::path path = w.path;
    bool allowed = path_allowed(canonical_or_parent(path), allowed_folders(state, w.team, w.agent));
    Result<bool> found = allowed ? scan_for(path, w.until, offset) : Result<bool>(fail("not allowed"));
    coord::state_of(state).wait_offsets.with([&](auto& m) { m[key] = offset; });
    // A log that can't be opened or is not allowed counts as not ended, so the wait goes on until
    // its deadline and the file may still appear. If the text is found after the deadline, the
    // message still says the run ended.
    bool ended = found && *found;
    if (!ended && now < w.deadline) continue;
    std::string text = replace_all(ended ? tr("[ระบบ Molvane] งานที่คุณรออยู่จบแล้ว: {path}",
                                              "[Molvane system] The run you were waiting for has ended: {path}")
                                         : tr("[ระบบ Molvane] ครบเวลาที่รอแล้วแต่ {path} ยังไม่จบ: ดูว่าค้างหรือไม่",
                                              "[Molvane system] The time you set is up and {path} has not ended: see "
                                              "whether it is stuck"),
                                   "{path}", w.path);
    if (!w.note.empty()) text += "\n" + tr("ที่คุณฝากไว้:", "Your note:") + " " + w.note;
    // The end of the log is read only when the scan above succeeded, so a path refused there is
    // not opened here either.
    auto lines = found ? last_lines(path, tail_lines) : Result<std::vector<std::string>>(fail(""));
    if (!lines)
      text += "\n" + tr("(ยังไม่มีไฟล์นี้)", "(the file is not there)");
    else
      text += "\n" + tr("ท้าย log:", "End of the log:") + "\n" + cut_chars(join(*lines, "\n"), 3000);
    fired.push_back({w, std::move(text)});
  }
  // Each wait is removed and the list saved before its message is posted, so that a restart in
  // between does not wake the member twice.
  for (auto& f : fired) {
    // By value, so a wait registered again meanwhile stays.
    update_waits(state, [&](std::vector<coord::Wait>& list) { std::erase(list, f.wait); });
    // Without this the positions of finished waits would pile up in memory.
    coord::state_of(state).wait_offsets.with([&](auto& m) { m.erase(wait_key(f.wait)); });
    // The member or the whole project may have been removed while the wait ran; the wait is then
    // cleared without a message.
    bool present = facts_of(state).config.with([&](config::Config& c) {
      const config::Team* t = config::find_team(c.teams, f.wait.team);
      return t && config::find_member(t->agents, f.wait.agent);
    });
    if (!present) continue;
    runner::post_message(state, f.wait.team, f.wait.agent, runner::system_inbox(state, std::move(f.text)));
  }
}

// Waits before it checks, so the first check comes one interval after the start, unlike the pass
// run_routines makes at once.
void watch_waits(app::AppState& state, std::stop_token stop) {
  while (facts_of(state).clock->wait_ms(pass_ms, stop)) check_waits(state);
}

}  // namespace molvane::coord
