/*
 * Carries the main window's placement from one run to the next through a small JSON file. At start
 * the text is parsed strictly, checked against the present monitors and applied; a failed check
 * leaves the window alone. While the program runs, window events pass a throttle, the geometry is
 * read and turned into text, and that text waits in one slot for the writer. A mutex guards the
 * throttle and the slot, and the file itself is written outside that mutex.
 */
#include "desktop/winstate.hpp"

#include <limits>
#include <set>
#include <utility>

#include "core/failed_write.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/thread_safety.hpp"

namespace molvane::desktop {

namespace {

constexpr std::string_view main_label = "main";

// Takes whole numbers only, so 5.0 is refused. T must be at most 32 bits wide, or the casts of its
// limits to int64_t below would not hold.
template <typename T>
std::optional<T> whole_number(const Json& v) {
  // Tested first, because the library counts unsigned values as integers too. 3000000000 passes
  // for uint32_t and is refused for int32_t; -1 goes the other way, through the signed branch.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string bounds_text(const Bounds& b) {
  Json j = Json::object();
  j["x"] = b.x;
  j["y"] = b.y;
  j["w"] = b.w;
  j["h"] = b.h;
  j["max"] = b.max;
  return dump_compact(j);
}

std::optional<Bounds> parse_bounds(std::string_view text) {
  // A key given twice makes the file unusable, which the plain parser would hide.
  bool repeated = false;
  // Only keys of the outermost object are watched, at depth 1. {"x":1,"x":2} is refused, and so is
  // any other key given twice there, while an "x" inside a nested object does not count.
  std::set<std::string> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    // True keeps the parsed value; false would make the parser discard it.
    return true;
  };
  if (!check_json_depth(text)) return std::nullopt;
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (repeated || !j.is_object()) return std::nullopt;
  // Presence is tested before the lookups below, since operator[] would quietly add a missing key
  // as null.
  for (const char* key : {"x", "y", "w", "h", "max"})
    if (!j.contains(key)) return std::nullopt;
  auto x = whole_number<int32_t>(j["x"]);
  auto y = whole_number<int32_t>(j["y"]);
  auto w = whole_number<uint32_t>(j["w"]);
  auto h = whole_number<uint32_t>(j["h"]);
  if (!x || !y || !w || !h || !j["max"].is_boolean()) return std::nullopt;
  return Bounds{*x, *y, *w, *h, j["max"].get<bool>()};
}

std::optional<Bounds> placement_to_restore(const Bounds& saved, const std::vector<shell::Monitor>& monitors) {
  if (saved.w < 600 || saved.h < 400) return std::nullopt;
  // Signed 32-bit arithmetic that wraps, as the saved corner may sit anywhere in the range.
  auto px = static_cast<int32_t>(static_cast<uint32_t>(saved.x) + 120u);
  auto py = static_cast<int32_t>(static_cast<uint32_t>(saved.y) + 30u);
  for (const auto& m : monitors) {
    // Widened to 64 bits, so adding width or height cannot overflow.
    int64_t left = m.x, top = m.y;
    // On a 1920 x 1080 monitor at 0, 0 a saved x of -100 tests the point 20 and passes. An x of
    // -120 gives 0 and 1800 gives 1920, both on the edge, and both fail.
    if (left < px && px < left + m.width && top < py && py < top + m.height) return saved;
  }
  return std::nullopt;
}

void restore_bounds(shell::Shell& shell, const std::filesystem::path& data_dir) {
  auto text = read_file(data_dir / "window.json");
  if (!text) return;
  auto saved = parse_bounds(*text);
  if (!saved) return;
  auto monitors = shell.monitors();
  if (monitors.empty()) return;
  auto apply = placement_to_restore(*saved, monitors);
  if (!apply) return;
  // Each step on its own: one that fails does not keep the next from running.
  (void)shell.set_size(main_label, static_cast<int>(apply->w), static_cast<int>(apply->h));
  (void)shell.set_position(main_label, apply->x, apply->y);
  if (apply->max) (void)shell.maximize(main_label);
}

void set_test_copy_title(shell::Shell& shell) { (void)shell.set_title(main_label, "Molvane — TEST COPY"); }

BoundsSaver::BoundsSaver(std::filesystem::path data_dir, ReadWindow read, Now now)
    : data_dir_(std::move(data_dir)), read_(std::move(read)), now_(std::move(now)) {
  // Moves and resizes within the first second after construction are therefore not saved.
  last_save_ = now_();
}

void BoundsSaver::on_event(const shell::WindowEvent& event) {
  using Kind = shell::WindowEventKind;
  if (event.kind != Kind::moved && event.kind != Kind::resized && event.kind != Kind::close_requested) return;
  {
    MutexLock g(mutex_);
    int64_t now = now_();
    // With a save at 5000, a move at 5900 is dropped and one at 6000 is taken. The end of a drag
    // may be dropped this way, and the save at the close request makes up for it.
    if (event.kind != Kind::close_requested && now - last_save_ < 1000) return;
    // Restarted even when nothing is written below.
    last_save_ = now;
    // Read under the lock, so with several threads an older reading cannot replace a newer one in
    // due_.
    auto window = read_();
    // Leaves due_ and the file as they are, so the last ordinary placement is the one restored.
    if (!window || window->fullscreen || window->minimized) return;
    Bounds b;
    b.x = window->x;
    b.y = window->y;
    // A negative size becomes 0; cast directly it would turn into a huge one.
    b.w = static_cast<uint32_t>(std::max(0, window->width));
    b.h = static_cast<uint32_t>(std::max(0, window->height));
    b.max = window->maximized;
    due_ = bounds_text(b);
  }
  // Written outside the lock, one writer at a time; the newest placement lands last.
  save_newest(saves_, [this] {
    std::optional<std::string> text;
    {
      MutexLock g(mutex_);
      // Taking the text empties the slot, so a writer that comes after finds nothing and does not
      // write the same placement again.
      text = std::exchange(due_, std::nullopt);
    }
    // A placement that cannot be saved is not restored next time; the failure is told on stderr.
    if (text) log_failed_write("window.json", write_file_atomic(data_dir_ / "window.json", *text));
  });
}

void watch_bounds(shell::Shell& shell, const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock) {
  auto* s = &shell;
  // The listener's copy of the pointer keeps the saver alive, and the saver keeps the clock. The
  // shell is held as a plain pointer and must outlive the listener.
  auto saver = std::make_shared<BoundsSaver>(
      data_dir, [s] { return s->geometry(main_label); }, [clock] { return clock->monotonic_ms(); });
  shell.set_window_listener(main_label, [saver](const shell::WindowEvent& e) { saver->on_event(e); });
}

}  // namespace molvane::desktop
