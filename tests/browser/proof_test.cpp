// Pictures kept as proof: the next free name made without following a link, at most 19 names, and
// the member's picture time that the board asks about.
#include <ctime>

#include "browser_fixture.hpp"

namespace molvane::browser::testing {
namespace {

using Proof = BrowserTest;

// Gives the stamp that picture names carry: local time in 15 characters, eight for the day, a dash
// and six for the clock, such as 20250304-050607. It has to stay in step with the naming code, or
// the names taken beforehand below would miss the ones that are tried.
std::string stamp_at(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TEST_F(Proof, PicturesTakeTheNextFreeNameAndLogWhereTheyAre) {
  const PictureOf of{"a", "Name-a", "http://localhost:3000/", "desktop"};
  auto first = keep_browser_picture(*state, team(), of, "one");
  auto second = keep_browser_picture(*state, team(), of, "two");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with(".molvane/proof/") && first->ends_with("-desktop.png")) << *first;
  // The prefix .molvane/proof/ is 15 characters long and the stamp after it 15 more, so this
  // compares the stamps alone. The suffix -2 is due only when both pictures fell into one second;
  // after a tick the second picture finds its plain name free.
  if (first->substr(15, 15) == second->substr(15, 15))  // the same second
    EXPECT_EQ(*second, first->substr(0, first->size() - 4) + "-2.png");
  EXPECT_EQ(read_file(folder / *first).value_or(""), "one");
  EXPECT_EQ(read_file(folder / *second).value_or(""), "two");
  const auto infos = events_of("info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(json_str(infos[0], "text"), "Name-a opened http://localhost:3000/ in a browser (desktop): " + *first);
  EXPECT_EQ(infos[0]["data"], (Json{{"proof", *first}, {"url", "http://localhost:3000/"}}));
}

TEST_F(Proof, ALinkOnANameIsPassedOverAndNineteenTakenNamesKeepNothing) {
  const fs::path proof = folder / ".molvane" / "proof";
  fs::create_directories(proof);
  const fs::path outside = dir / "outside.png";
  // The clock may tick between this reading and the call that keeps the picture, so the names of
  // two seconds are filled, 38 in all.
  const std::time_t now = std::time(nullptr);
  // Every name of this second and the next: the first is a link out of the project.
  for (std::time_t t : {now, now + 1})
    for (int n = 1; n <= 19; ++n) {
      // The first name has no number and the others run from -2 to -19, so n = 3 ends in
      // -phone-3.png.
      const fs::path p = proof / (stamp_at(t) + "-phone" + (n == 1 ? "" : "-" + std::to_string(n)) + ".png");
      if (n == 1)
        fs::create_symlink(outside, p);
      else
        ASSERT_TRUE(write_file_atomic(p, "taken"));
    }
  EXPECT_EQ(keep_browser_picture(*state, team(), {"a", "Name-a", "http://localhost/", "phone"}, "png"), std::nullopt);
  EXPECT_FALSE(fs::exists(outside)) << "nothing is written through the link";
  EXPECT_TRUE(events_of("info").empty());
  EXPECT_TRUE(took_screenshot_since(*state, "p", "a", 0)) << "the picture counts though it was not kept";
}

TEST_F(Proof, AProofFolderThatLinksOutOfTheProjectKeepsNothing) {
  const fs::path outside = dir / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(folder / ".molvane");
  fs::create_directory_symlink(outside, folder / ".molvane" / "proof");
  // Here the folder itself is the link, not a name in it, so a check of the last name alone would
  // let the file land outside.
  EXPECT_EQ(keep_browser_picture(*state, team(), {"a", "", "http://localhost/", "tablet"}, "png"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Proof, TheTimeOfTheLastPictureIsAskedPerMember) {
  manual = std::make_shared<ManualClock>();
  fs::create_directories(dir / "second");
  auto made = app::load_app_state(dir / "second", {.clock = manual});
  ASSERT_TRUE(made.has_value());
  auto& s = **made;
  config::Team t = team();
  t.cwd.clear();  // a project without a folder keeps no file
  // The clock is not moved after this reading, so the picture below counts from exactly this
  // millisecond: the bound is inclusive, and asking from one later finds nothing.
  const uint64_t at = static_cast<uint64_t>(manual->now_ms());
  EXPECT_EQ(keep_browser_picture(s, t, {"a", "", "http://localhost/", "desktop"}, "png"), std::nullopt);
  EXPECT_TRUE(took_screenshot_since(s, "p", "a", at));
  EXPECT_FALSE(took_screenshot_since(s, "p", "a", at + 1));
  EXPECT_FALSE(took_screenshot_since(s, "p", "b", 0));
  EXPECT_FALSE(took_screenshot_since(*state, "p", "a", 0)) << "a new state knows no picture";
}

}  // namespace
}  // namespace molvane::browser::testing
