// The main window's placement: window.json's form, the restore rules against lists of monitors,
// and the saving throttle.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "desktop/winstate.hpp"
#include "support/app_fixture.hpp"

namespace molvane::desktop {
using namespace app;
namespace {

using app::testing::DataDir;

// Follows the main window's placement from its JSON text to the decision to restore it, and then
// through the saver that writes window.json. The text form and its strict reader are checked
// first, then placement_to_restore against lists of monitors. The Saver tests feed window events
// to a BoundsSaver, which asks two callbacks for the geometry and the time; both return fixture
// fields, so a test moves the window or the clock by assigning to them. What was written is read
// back from the file with parse_bounds.
TEST(Bounds, WrittenCompactInKeyOrder) {
  EXPECT_EQ(bounds_text({-8, 20, 1280, 800, true}), R"({"x":-8,"y":20,"w":1280,"h":800,"max":true})");
  // The limits of each field survive the round trip. The lowest int is spelled as a subtraction
  // because 2147483648 does not fit an int literal.
  auto back = parse_bounds(bounds_text({-2147483647 - 1, 2147483647, 4294967295u, 0, false}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Bounds{-2147483647 - 1, 2147483647, 4294967295u, 0, false}));
}

TEST(Bounds, ReadingIsAllOrNothing) {
  struct Case {
    const char* text;
    bool usable;
  };
  // Key order, unknown keys and surrounding whitespace do not matter. A number must be written as
  // an integer, so 1.0 is refused although its value is whole.
  const Case cases[] = {
      {R"({"x":10,"y":20,"w":900,"h":700,"max":false})", true},
      {R"(  {"max":true,"h":700,"w":900,"y":20,"x":10,"extra":[1,2]}  )", true},
      {"{\"x\":10,\"y\":20,\"w\":900,\"h\":700,\"max\":false}\n", true},
      {R"({"x":10,"y":20,"w":900,"h":700})", false},                     // no max
      {R"({"x":10,"y":20,"w":900,"h":700,"max":0})", false},             // max not a boolean
      {R"({"x":10,"y":20,"w":900,"h":700,"max":false,"x":11})", false},  // a key twice
      {R"({"x":10.5,"y":20,"w":900,"h":700,"max":false})", false},       // not whole
      {R"({"x":1.0,"y":20,"w":900,"h":700,"max":false})", false},
      {R"({"x":"10","y":20,"w":900,"h":700,"max":false})", false},
      {R"({"x":2147483648,"y":20,"w":900,"h":700,"max":false})", false},  // past i32
      {R"({"x":10,"y":20,"w":-1,"h":700,"max":false})", false},           // below u32
      {R"({"x":10,"y":20,"w":4294967296,"h":700,"max":false})", false},   // past u32
      {R"({"x":10,"y":20,"w":900,"h":700,"max":false} x)", false},        // text after the object
      {R"({"x":10,"y":20,"w":900,"h":700,"max":false}{})", false},
      {R"([10,20,900,700,false])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bounds(c.text).has_value(), c.usable) << c.text;
  // A repeated key deeper down is only another key's value.
  EXPECT_TRUE(parse_bounds(R"({"x":1,"y":2,"w":900,"h":700,"max":false,"o":{"a":1,"b":2}})"));
}

TEST(Bounds, RestoreRules) {
  // The two monitors share the edge x = 1920.
  const std::vector<shell::Monitor> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const std::vector<shell::Monitor> left_of_zero{{-1280, 0, 1280, 1024}};
  struct Case {
    const char* name;
    Bounds saved;
    std::vector<shell::Monitor> monitors;
    bool applied;
  };
  // The size must be at least 600 by 400, and the point 120 right of and 30 below the saved corner
  // must lie strictly inside one monitor. A corner at x = -119 gives 1, which is inside; -120
  // gives 0, on the edge, and is refused. Likewise y = 1049 gives 1079 and passes on a 1080 high
  // monitor, while 1050 gives 1080 and does not. 1800 + 120 = 1920 falls on the shared edge, so
  // neither monitor takes it.
  const std::vector<Case> cases{
      {"inside the first", {100, 100, 1000, 700, false}, two, true},
      {"inside the second", {2000, 50, 1000, 700, true}, two, true},
      {"smallest size accepted", {100, 100, 600, 400, false}, two, true},
      {"too narrow", {100, 100, 599, 900, false}, two, false},
      {"too low", {100, 100, 900, 399, false}, two, false},
      {"monitor gone", {4000, 100, 1000, 700, false}, two, false},
      {"no monitors", {100, 100, 1000, 700, false}, {}, false},
      {"corner 119 px left of the edge", {-119, 100, 1000, 700, false}, {{0, 0, 1920, 1080}}, true},
      {"corner 120 px left: point on the edge", {-120, 100, 1000, 700, false}, {{0, 0, 1920, 1080}}, false},
      {"point on the bottom edge", {100, 1050, 1000, 700, false}, {{0, 0, 1920, 1080}}, false},
      {"point one above the bottom edge", {100, 1049, 1000, 700, false}, {{0, 0, 1920, 1080}}, true},
      {"point on the shared edge goes to neither", {1800, 100, 1000, 700, false}, two, false},
      {"negative desktop coordinates", {-1200, 10, 1000, 700, false}, left_of_zero, true},
      {"far off the range wraps without crashing", {2147483647, 2147483647, 1000, 700, false}, two, false},
  };
  for (const auto& c : cases) {
    auto got = placement_to_restore(c.saved, c.monitors);
    EXPECT_EQ(got.has_value(), c.applied) << c.name;
    // An accepted placement comes back unchanged, max included; it is not shifted or shrunk to fit
    // the monitor.
    if (got) {
      EXPECT_EQ(*got, c.saved) << c.name;
    }
  }
}

class Saver : public DataDir {
 protected:
  // A missing file and one that does not parse both give nullopt.
  std::optional<Bounds> saved() {
    auto text = read_file(dir / "window.json");
    if (!text) return std::nullopt;
    return parse_bounds(*text);
  }
  static shell::WindowEvent event(shell::WindowEventKind kind) { return {kind, {}}; }

  int64_t now = 5000;
  // A Result, so that a test can also make reading the window fail.
  Result<shell::Geometry> window = shell::Geometry{10, 20, 1000, 700, false};
};

TEST_F(Saver, AThrottleNotADebounce) {
  using K = shell::WindowEventKind;
  // Building the saver starts the first throttle second, here at 5000.
  BoundsSaver saver(
      dir, [&] { return window; }, [&] { return now; });
  // Within the first second after registering, moves are not saved.
  now += 999;
  saver.on_event(event(K::moved));
  EXPECT_FALSE(saved());

  // Three moves within 500 ms, the first more than a second after the last save: only the first.
  now += 2;
  // 1001 ms after registering; the move refused at 999 ms did not start the second anew.
  saver.on_event(event(K::moved));
  ASSERT_TRUE(saved());
  EXPECT_EQ(*saved(), (Bounds{10, 20, 1000, 700, false}));
  window = shell::Geometry{30, 40, 1000, 700, false};
  now += 200;
  saver.on_event(event(K::moved));
  now += 250;
  // 450 ms after the save, so still skipped, and nothing is queued to be written later.
  saver.on_event(event(K::resized));
  EXPECT_EQ(saved()->x, 10);

  // A close request writes the final placement at once.
  window = shell::Geometry{50, 60, 1100, 750, true};
  // Still only 450 ms after the save: a close request passes over the throttle.
  saver.on_event(event(K::close_requested));
  EXPECT_EQ(*saved(), (Bounds{50, 60, 1100, 750, true}));

  // Other events never write.
  window = shell::Geometry{70, 80, 900, 650, false};
  // Well past the second, so it is the kind of event and not the throttle that prevents a write.
  now += 5000;
  saver.on_event(event(K::destroyed));
  EXPECT_EQ(saved()->x, 50);
  EXPECT_FALSE(fs::exists(dir / "window.json.tmp"));
}

TEST_F(Saver, MinimizedFullscreenAndUnreadableWindowsKeepTheLastSave) {
  using K = shell::WindowEventKind;
  BoundsSaver saver(
      dir, [&] { return window; }, [&] { return now; });
  // Close requests are used here because each one tries to save at once, without moving the clock.
  saver.on_event(event(K::close_requested));
  ASSERT_EQ(saved()->x, 10);

  // At 160 by 28 this would fail the restore rules, so writing it would lose the good placement.
  shell::Geometry minimized{-32000, -32000, 160, 28, false};
  minimized.minimized = true;
  window = minimized;
  saver.on_event(event(K::close_requested));
  EXPECT_EQ(saved()->x, 10);

  // Position and size alone would pass the restore rules; only the flag tells this geometry from a
  // normal one.
  shell::Geometry full{0, 0, 1920, 1080, false};
  full.fullscreen = true;
  window = full;
  saver.on_event(event(K::close_requested));
  EXPECT_EQ(saved()->w, 1000u);

  window = fail("no window main");
  saver.on_event(event(K::close_requested));
  EXPECT_EQ(saved()->w, 1000u);

  // The attempt that wrote nothing still restarted the second.
  window = shell::Geometry{1, 2, 800, 600, false};
  now += 500;
  saver.on_event(event(K::moved));
  EXPECT_EQ(saved()->x, 10);
  now += 1000;
  // The clock is at 6500, 1500 ms after the attempts at 5000, so this move is written.
  saver.on_event(event(K::moved));
  EXPECT_EQ(saved()->x, 1);
}

}  // namespace
}  // namespace molvane::desktop
