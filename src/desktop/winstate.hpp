#pragma once
// The main window's placement in window.json: read and applied once at start, written by the
// window's listener as it moves, is resized or is asked to close. Positions and sizes are in the
// shell's pixels as it reports them; nothing is converted by scale factor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/save_flight.hpp"
#include "core/thread_safety.hpp"
#include "shell/shell.hpp"

namespace molvane::desktop {

struct Bounds {
  int32_t x = 0;   // outer frame's left edge
  int32_t y = 0;   // outer frame's top edge
  uint32_t w = 0;  // inner width
  uint32_t h = 0;  // inner height
  bool max = false;
  bool operator==(const Bounds&) const = default;
};

// {"x","y","w","h","max"} as compact JSON, in that order.
std::string bounds_text(const Bounds& bounds);
// All five keys, each once and of its type and range; other keys ignored; only white space after
// the object. None otherwise.
std::optional<Bounds> parse_bounds(std::string_view text);

// The saved placement to apply: none when it is smaller than 600 x 400 or when its test point
// (x + 120, y + 30) lies strictly inside none of the monitors.
std::optional<Bounds> placement_to_restore(const Bounds& saved, const std::vector<shell::Monitor>& monitors);

// Reads window.json and applies it to the main window (size, position, then maximized); anything
// unusable leaves the window where the shell put it. Never fails.
void restore_bounds(shell::Shell& shell, const std::filesystem::path& data_dir);
// "Molvane — TEST COPY"; a failure is ignored.
void set_test_copy_title(shell::Shell& shell);

// The listener's body: a throttle of one save a second for moves and resizes, and a save at every
// close request. Fullscreen and minimized windows are not saved. Thread-safe.
class BoundsSaver {
 public:
  using ReadWindow = std::function<Result<shell::Geometry>()>;
  using Now = std::function<int64_t()>;  // a monotonic reading in milliseconds

  // The interval starts now.
  BoundsSaver(std::filesystem::path data_dir, ReadWindow read, Now now);
  void on_event(const shell::WindowEvent& event);

 private:
  std::filesystem::path data_dir_;
  ReadWindow read_;
  Now now_;
  Mutex mutex_;
  int64_t last_save_ GUARDED_BY(mutex_) = 0;
  std::optional<std::string> due_ GUARDED_BY(mutex_);  // the placement the next write takes
  SaveFlight saves_;                                   // one write of window.json at a time
};

// Registers a BoundsSaver as the main window's listener, timed by the clock's monotonic reading.
void watch_bounds(shell::Shell& shell, const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock);

}  // namespace molvane::desktop
