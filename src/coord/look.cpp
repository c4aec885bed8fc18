/*
 * Turns one design page into a PNG by handing it to the app's window and blocking the calling
 * thread until the window answers or 30 seconds pass. serve_look checks the request and reads the
 * page from disk, then registers a waiter under a fresh id and emits a "look" event carrying that
 * id. The answer comes back on another call as look_done, which takes the waiter out of the shared
 * look_waiters map and fills a slot that both sides own. The waiter has to be registered before
 * the event goes out, and the looks pass one at a time through look_turns.
 */
#include "coord/look.hpp"

#include <fmt/format.h>
#include <condition_variable>
#include <mutex>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "config/config.hpp"
#include "coord/state.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "frame/i18n.hpp"

namespace molvane::coord {

using app::AppState;
using bridge::ToolAnswer;

namespace {

namespace fs = std::filesystem;

// The name is what a caller may pass as size; width and height go to the page in the request and
// into the answer's text.
struct Device {
  std::string_view name;
  int width;
  int height;
};
constexpr Device devices[] = {{"phone", 390, 844}, {"tablet", 820, 1180}, {"desktop", 1440, 900}};

// The limit is inclusive: a file of exactly 2097152 bytes is still drawn, one byte more is
// refused.
constexpr uint64_t max_screen_bytes = 2097152;
constexpr int64_t look_wait_ms = 30000;

std::string not_found_text(const std::string& path) { return not_thai() ? path + " was not found" : "ไม่พบไฟล์ " + path; }

std::string path_refusal() {
  return tr("ดูได้เฉพาะหน้าจอในโฟลเดอร์ design/screens/ หรือแบบให้เลือกใน design/variants/ (เช่น design/screens/home.html)",
            "Only the screens in design/screens/ and the versions to choose from in design/variants/ can be looked "
            "at (e.g. design/screens/home.html)");
}

// Whether `inner` lies inside `outer` (both canonical).
bool inside(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, so /a/screens does not count as holding /a/screens-old/x.html,
  // which a plain text prefix would let through.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  // Equal paths end together and give false: the inner path must go at least one component deeper.
  return i != inner.end();
}

// Shared by serve_look and the callback in look_waiters. Shared ownership keeps it alive when an
// answer arrives after serve_look has given up and returned.
struct LookSlot {
  std::mutex mutex;
  std::optional<LookAnswer> answer;
  std::stop_source wake;
  void send(LookAnswer a) {
    {
      std::lock_guard g(mutex);
      // The first answer wins; a later one is dropped without waking anybody.
      if (answer) return;
      answer = std::move(a);
    }
    // The answer is stored before the wake, so a waiter that wakes up finds it.
    wake.request_stop();
  }
  // Copies instead of moving out, because serve_look calls it as its loop test and then once more
  // for the result.
  std::optional<LookAnswer> take() {
    std::lock_guard g(mutex);
    return answer;
  }
};

}  // namespace

std::optional<std::string> look_path(std::string_view given) {
  std::string text = trim_unicode(given);
  // A view into text, which therefore has to outlive it; the result is copied out at the end.
  std::string_view rest = text;
  while (starts_with(rest, "./")) rest.remove_prefix(2);
  std::string_view name;
  for (std::string_view prefix : {"design/screens/", "design/variants/"})
    if (starts_with(rest, prefix)) name = rest.substr(prefix.size());
  // Refuses a bare folder, a path outside both folders (name stays empty) and names starting with
  // a dot, ".." forms included.
  if (name.empty() || name.front() == '.') return std::nullopt;
  // The explicit length 4 keeps the NUL in the set. Refusing slashes means the file sits directly
  // in the folder: design/screens/a/b.html is not accepted.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return std::nullopt;
  // Only the extension test ignores case; "./design/screens/Home.HTML" comes back as
  // "design/screens/Home.HTML".
  std::string lower = ascii_lower(name);
  if (!ends_with(lower, ".html") && !ends_with(lower, ".htm")) return std::nullopt;
  return std::string(rest);
}

bool is_png_base64(std::string_view text) {
  std::string bytes;
  // Padded base64 comes in groups of four characters, so other lengths are refused before
  // decoding.
  if (text.size() % 4 != 0 || !base64_decode(text, bytes)) return false;
  // Re-encoding gives the same text only when the padding and the last character's bits are right.
  if (base64_encode(bytes) != text) return false;
  // The eight bytes are the PNG signature; nothing after them is examined.
  return bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0;
}

ToolAnswer serve_look(AppState& state, const std::string& team, const std::string& agent, const Json& body) {
  auto relative = look_path(json_opt_str(body, "path").value_or(""));
  if (!relative) return ToolAnswer::failure(path_refusal());
  std::string size = trim_unicode(json_opt_str(body, "size").value_or(""));
  if (size.empty()) size = "phone";
  const Device* device = nullptr;
  for (const auto& d : devices)
    if (d.name == size) device = &d;
  if (!device)
    return ToolAnswer::failure(tr("size ต้องเป็น phone, tablet หรือ desktop", "size must be phone, tablet or desktop"));

  // Two folders: the page is read from the member's own folder when it has one, while the picture
  // is saved in the project's.
  std::string folder, project_folder;
  {
    // The config lock ends with this block, so the file reads and the long wait below do not hold
    // it.
    auto cfg = facts_of(state).config.lock();
    const auto* t = config::find_team(cfg->teams, team);
    if (!t) return ToolAnswer::failure(tr("ไม่พบโปรเจกต์", "Project not found"));
    project_folder = t->cwd;
    const auto* m = config::find_member(t->agents, agent);
    folder = m && !trim_unicode(m->cwd).empty() ? m->cwd : t->cwd;
  }

  // A link inside the screens folder must not bring back a file from elsewhere as a picture.
  std::error_code ec;
  const fs::path file = fs::path(folder) / *relative;
  // canonical needs an existing file, so a missing page already fails here.
  fs::path real = fs::canonical(file, ec);
  if (ec) return ToolAnswer::failure(not_found_text(*relative));
  // Both sides are made canonical, so the comparison holds even when the project folder itself is
  // reached through a link.
  fs::path allowed = fs::canonical(fs::path(folder) / fs::path(*relative).parent_path(), ec);
  if (ec || !inside(allowed, real)) return ToolAnswer::failure(path_refusal());
  // Checked before reading, so an oversized file is not loaded into memory.
  uint64_t bytes = fs::file_size(real, ec);
  if (ec) return ToolAnswer::failure(not_found_text(*relative));
  if (bytes > max_screen_bytes)
    return ToolAnswer::failure(tr("ไฟล์หน้าจอใหญ่เกินกว่าจะวาด", "The screen's file is too large to draw"));
  auto html = read_file(real);
  if (!html || !is_valid_utf8(*html)) return ToolAnswer::failure(not_found_text(*relative));
  // Stays null when tokens.css is missing or not valid UTF-8; the screen is drawn all the same.
  Json tokens = nullptr;
  if (auto css = read_file(fs::path(folder) / "design" / "tokens.css"); css && is_valid_utf8(*css)) tokens = *css;
  const uint16_t port = *facts_of(state).bridge_port.lock();
  const std::string base = bridge::project_file_base(port, facts_of(state).file_token, team);

  // The headless desk has no window to draw in.
  if (facts_of(state).run_mode.headless)
    return ToolAnswer::failure(tr("ดูหน้าจอแบบนี้ได้เฉพาะในแอปที่มีหน้าต่าง: บนเซิร์ฟเวอร์ใช้ check_in_browser หรือ browser แทน",
                                  "Looking at a screen this way needs the app's window: on a server use "
                                  "check_in_browser or browser instead"));

  // One look at a time; the next waits its turn with no lock held.
  LookTurns::Turn turn(coord::state_of(state).look_turns);
  const uint64_t id = coord::state_of(state).look_counter.fetch_add(1);
  auto slot = std::make_shared<LookSlot>();
  // Registered before the event is emitted, since the page may answer at once and look_done
  // ignores ids it does not find.
  coord::state_of(state).look_waiters.lock()->emplace(id, [slot](LookAnswer a) { slot->send(std::move(a)); });
  Json request = Json::object();
  request["id"] = id;
  request["team"] = team;
  request["path"] = *relative;
  request["size"] = size;
  request["width"] = device->width;
  request["height"] = device->height;
  request["html"] = *html;
  request["tokens"] = tokens;
  request["base"] = base;
  app::emit(state, "look", request);

  // The 30 seconds start once this look has its turn, so time spent queueing does not count
  // against it.
  const int64_t deadline = facts_of(state).clock->monotonic_ms() + look_wait_ms;
  // Tests the slot again after each wake and waits only for what is left, so an early return from
  // wait_ms does not cut the look short.
  while (!slot->take()) {
    int64_t left = deadline - facts_of(state).clock->monotonic_ms();
    if (left <= 0) break;
    facts_of(state).clock->wait_ms(left, slot->wake.get_token());
  }
  // After a timeout this drops the waiter so that a late look_done finds nothing; after an answer
  // it is already gone and the erase does nothing.
  coord::state_of(state).look_waiters.lock()->erase(id);
  // Read once more after the loop, so an answer landing right at the deadline still counts.
  auto answer = slot->take();
  if (!answer)
    return ToolAnswer::failure(
        tr("แอปวาดหน้าจอไม่ทันเวลา ลองอีกครั้ง", "The app did not draw the screen in time; try again"));
  if (!answer->png)
    return ToolAnswer::failure(tr("แอปวาดหน้าจอเป็นภาพไม่ได้", "The app could not draw the screen") + " (" + answer->error +
                               ")");
  const std::string& png = *answer->png;
  if (!is_png_base64(png)) return ToolAnswer::failure(tr("ภาพที่ได้เสีย", "The picture came back broken"));

  const std::string name = fs::path(*relative).filename().string();
  const std::string stem = name.substr(0, name.rfind('.'));
  const std::string shot = "design/shots/" + stem + "-" + size + ".png";
  bool saved = false;
  // Saving is optional: without a project folder, or when the write fails, the look still succeeds
  // and the text just leaves out the saved path.
  if (!trim_unicode(project_folder).empty()) {
    std::string decoded;
    saved = base64_decode(png, decoded) && write_file_atomic(fs::path(project_folder) / shot, decoded, {.sync = false});
  }
  // Order matters, since the templates are filled by position; the text for an unsaved picture has
  // four places and does not use the fifth value.
  const std::vector<std::string> values{*relative, size, std::to_string(device->width), std::to_string(device->height),
                                        shot};
  std::string text =
      saved ? fill_positional(not_thai() ? "{} at {} size ({}×{}), drawn as the owner sees it in the Design screen (no "
                                           "scripts run). Also saved as {} in the project folder."
                                         : "{} ขนาด {} ({}×{}) วาดแบบที่เจ้าของเห็นในหน้าออกแบบ (ไม่รันสคริปต์) "
                                           "เก็บไว้ที่ {} ในโฟลเดอร์โปรเจกต์ด้วย",
                              values)
            : fill_positional(not_thai() ? "{} at {} size ({}×{}), drawn as the owner sees it in the Design screen (no "
                                           "scripts run)."
                                         : "{} ขนาด {} ({}×{}) วาดแบบที่เจ้าของเห็นในหน้าออกแบบ (ไม่รันสคริปต์)",
                              values);
  ToolAnswer out = ToolAnswer::success(std::move(text));
  out.image = png;
  return out;
}

void look_done(AppState& state, uint64_t id, const std::optional<std::string>& png,
               const std::optional<std::string>& error) {
  std::function<void(LookAnswer)> send;
  {
    auto waiters = coord::state_of(state).look_waiters.lock();
    auto it = waiters->find(id);
    if (it == waiters->end()) return;
    // Taken out under the lock but called after it is released; removal also means an id can be
    // answered only once.
    send = std::move(it->second);
    waiters->erase(it);
  }
  LookAnswer answer;
  // An empty png counts as none, and the error is never left empty, because serve_look shows it in
  // brackets.
  if (png && !png->empty())
    answer.png = *png;
  else if (error && !trim_unicode(*error).empty())
    answer.error = *error;
  else
    answer.error = "no picture";
  send(std::move(answer));
}

std::vector<app::CommandRow> look_command_rows() {
  return {
      {"look_done",
       app::Mode::immediate,
       {"id", "png", "error"},
       [](AppState& state, const app::Args& args) -> Result<Json> {
         // A bad argument returns here, before look_done, so the look keeps waiting.
         uint64_t id = TRY(args.integer<uint64_t>("id"));
         auto png = TRY(args.opt_text("png"));
         auto error = TRY(args.opt_text("error"));
         look_done(state, id, png, error);
         return Json(nullptr);
       }},
  };
}

}  // namespace molvane::coord
