// Change marks, looks at screens and hand-over notes: the design folder and the member's files.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands.hpp"
#include "coord/changes.hpp"
#include "coord/handover.hpp"
#include "coord/look.hpp"
#include "coord/state.hpp"
#include "coord_fixture.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace molvane::coord {
namespace {

using testing::CoordTest;

// The eight-byte PNG signature and five more bytes: no drawable picture, yet enough for these
// checks. At 13 bytes its base64 ends in padding, which the test of unpadded text relies on.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest!";

// Lists changes as the member dev of project p. Each mark() hands serve_changes the whole list for
// one screen; the lists of all screens share one file, changes.json, so the tests look at what a
// call does to its own entry and to the others.
class ChangesTest : public CoordTest {
 protected:
  void SetUp() override {
    CoordTest::SetUp();
    add_team({{"dev", ""}});
    fs::create_directories(folder / "design" / "screens");
    // The names cover both extensions and an upper-case one; a screen must exist on disk before
    // changes can be listed for it.
    for (auto name : {"main.html", "Main.HTML", "b.htm"})
      ASSERT_TRUE(write_file_atomic(folder / "design/screens" / name, "<p>"));
  }
  Result<std::string> mark(const std::string& screen, Json items, std::string against = "") {
    return serve_changes(*state, "p", "dev", Json{{"screen", screen}, {"items", items}, {"against", against}});
  }
  fs::path file() { return folder / "design/screens/changes.json"; }
};

TEST_F(ChangesTest, RefusesBadScreensAndItems) {
  const std::string name_text = "screen must be a screen's file name in design/screens/, e.g. main.html";
  // The first name is 196 + 5 = 201 characters long; the rest fail for a leading dot, a folder in
  // the name, a wrong extension and no name at all.
  for (std::string bad : {std::string(196, 'a') + ".html", std::string(".x.html"), std::string("a/b.html"),
                          std::string("a.txt"), std::string("")})
    EXPECT_EQ(mark(bad, Json::array()).error(), name_text) << bad;
  EXPECT_EQ(mark("gone.html", Json::array()).error(),
            "There is no design/screens/gone.html: draw the screen first, then list its changes");
  Json many = Json::array();
  for (int i = 0; i < 41; ++i) many.push_back(Json{{"title", "t"}, {"now", "n"}});
  EXPECT_EQ(mark("main.html", many).error(), "At most 40 changes a screen: put the small ones together");
  // Only the item at index 2 lacks "now"; the error counts from 1 and so names change 3.
  Json third =
      Json::array({Json{{"title", "a"}, {"now", "n"}}, Json{{"title", "b"}, {"now", "n"}}, Json{{"title", "c"}}});
  EXPECT_EQ(mark("main.html", third).error(), "Change 3: needs a title and now");
  // One bad item refuses the whole list: the two good ones before it were not kept either.
  EXPECT_FALSE(fs::exists(file()));
  // Dropping one item leaves exactly 40, the largest list accepted.
  many.erase(many.begin());
  EXPECT_TRUE(mark("Main.HTML", many));
  EXPECT_TRUE(mark("b.htm", Json::array()));
}

TEST_F(ChangesTest, ReplacesOneScreenInPlaceAndClears) {
  // The overlong "before" is there to be cut, and a "part" that is a number does not get the item
  // refused.
  Json item = Json{{"title", "Refresh"}, {"now", "a button"}, {"before", std::string(2000, 'b')}, {"part", 7}};
  auto r = mark("main.html", Json::array({item}), "live page");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "Kept 1 changes for main.html: the owner sees them as numbered marks on that screen in the Design "
            "screen (a part not found on the screen gets no mark, but stays in the list)");
  ASSERT_TRUE(mark("b.htm", Json::array({item})));
  // Moving the clock shows below that "at" is the time of the latest list and not of the first.
  clock.advance(5);
  ASSERT_TRUE(mark("main.html", Json::array({Json{{"title", "New"}, {"now", "x"}}})));
  auto doc = parse_json(read(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(read(file()), dump_pretty(*doc) + "\n");
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  // Replacing main.html keeps it ahead of b.htm. Removing and adding it again would move it to the
  // end, as Json keeps the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"main.html", "b.htm"}));
  // Nothing of the old entry survives: "against" was "live page" and is empty now, and fields left
  // out of an item are stored as empty strings.
  EXPECT_EQ((*doc)["main.html"].dump(), R"({"against":"","by":"Name-dev","at":)" + std::to_string(clock.now_ms()) +
                                            R"(,"items":[{"title":"New","before":"","now":"x","part":""}]})");
  // The 2000 characters are cut to 1200 and an ellipsis. Replacing the list of main.html left this
  // entry alone.
  EXPECT_EQ((*doc)["b.htm"]["items"][0]["before"], std::string(1200, 'b') + "…");
  EXPECT_EQ(*mark("main.html", Json::array()), "Cleared the changes listed for main.html");
  // An empty list removes the screen's key instead of storing an entry without items.
  EXPECT_FALSE(parse_json(read(file()))->contains("main.html"));
}

TEST_F(ChangesTest, ADamagedFileIsNeverOverwritten) {
  // The second text is valid JSON but no object, and is refused like the unreadable one.
  for (std::string bad : {"{not json", "[1,2]"}) {
    ASSERT_TRUE(write_file_atomic(file(), bad));
    auto r = mark("main.html", Json::array({Json{{"title", "t"}, {"now", "n"}}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error(), "design/screens/changes.json cannot be read or does not hold a JSON object"));
    EXPECT_EQ(read(file()), bad);
  }
}

// Plays the page's part in a look. serve_look sends a "look" event with an id and waits; look_done
// with the same id ends the wait. Here the answer is given from inside the event, before the wait
// begins, so the waiter must be registered before the event goes out.
class LookTest : public CoordTest {
 protected:
  // Set in the constructor so that it already holds when SetUp runs; a headless app refuses each
  // look.
  LookTest() { headless = false; }
  void SetUp() override {
    CoordTest::SetUp();
    add_team({{"dev", ""}});
    fs::create_directories(folder / "design" / "screens");
    ASSERT_TRUE(write_file_atomic(folder / "design/screens/Home.HTML", "<h1>Home</h1>"));
  }
  // The page answers each look with this png or error.
  void page_answers(std::optional<std::string> png, std::optional<std::string> error = std::nullopt) {
    // The picture and the error are captured by value, because the handler runs long after
    // page_answers has returned.
    on_event = [=, this](std::string_view name, const Json& payload) {
      if (name != "look") return;
      request = payload;
      look_done(*state, payload["id"].get<uint64_t>(), png, error);
    };
  }
  bridge::ToolAnswer look(std::string path, std::string size = "") {
    return serve_look(*state, "p", "dev", Json{{"path", path}, {"size", size}});
  }
  // The last payload sent to the page. It stays null until a look gets that far, which lets a test
  // show that nothing was sent.
  Json request;
};

TEST(LookPath, AcceptsOnlyScreensAndVariants) {
  // Blanks around the path and repeated "./" are stripped; the case of the file name is kept.
  EXPECT_EQ(look_path(" ././design/screens/home.html "), "design/screens/home.html");
  EXPECT_EQ(look_path("design/variants/a.htm"), "design/variants/a.htm");
  EXPECT_EQ(look_path("design/screens/Home.HTML"), "design/screens/Home.HTML");
  // The extension may be in any case, but the folder may not: "Design/" is refused. So are
  // subfolders, hidden files, an empty name and a colon.
  for (auto bad : {"design/screens/sub/home.html", "design/screens/.hidden.html", "design/screens/home.txt",
                   "screens/home.html", "design/screens/", "design/screens/a:b.html", "Design/screens/a.html"})
    EXPECT_EQ(look_path(bad), std::nullopt) << bad;
}

TEST(LookPicture, OnlyCanonicalBase64OfAPng) {
  const std::string good = base64_encode(png_bytes);
  EXPECT_TRUE(is_png_base64(good));
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Without padding to strip, the next check would test the good text again.
  ASSERT_NE(unpadded, good);
  EXPECT_FALSE(is_png_base64(unpadded));
  EXPECT_FALSE(is_png_base64(base64_encode("\xff\xd8\xff\xe0 jpeg bytes")));
  EXPECT_FALSE(is_png_base64("data:image/png;base64," + good));
  // Valid base64, but its four bytes are only half of the signature.
  EXPECT_FALSE(is_png_base64(base64_encode("\x89PNG")));
}

TEST_F(LookTest, DrawnKeptAndReturned) {
  const std::string good = base64_encode(png_bytes);
  // With both a picture and an error in the answer, the picture wins and the error is dropped.
  page_answers(good, "ignored");
  // No size is given, so the look is at phone size; the size also becomes part of the saved
  // picture's name.
  auto a = look("./design/screens/Home.HTML");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.image, good);
  EXPECT_EQ(a.text,
            "design/screens/Home.HTML at phone size (390×844), drawn as the owner sees it in the Design screen "
            "(no scripts run). Also saved as design/shots/Home-phone.png in the project folder.");
  EXPECT_EQ(read(folder / "design/shots/Home-phone.png"), png_bytes);
  EXPECT_EQ(request["id"], 1u);
  EXPECT_EQ(request["html"], "<h1>Home</h1>");
  // The tokens are null as long as design/tokens.css does not exist; the next look picks the file
  // up.
  EXPECT_TRUE(request["tokens"].is_null());
  ASSERT_TRUE(write_file_atomic(folder / "design/tokens.css", ":root{}"));
  ASSERT_TRUE(look("design/screens/Home.HTML", "desktop").ok);
  EXPECT_EQ(request["id"], 2u);
  EXPECT_EQ(request["tokens"], ":root{}");
  EXPECT_EQ(request["width"], 1440);
  // Each answered look takes its waiter out again, so none pile up.
  EXPECT_TRUE(coord::state_of(*state).look_waiters.lock()->empty());
}

// The first look is held in its wait while a second thread asks for another. The hook on the clock
// runs during that wait and answers the first look itself, so a lock held across the wait would
// hang the test.
TEST_F(LookTest, LooksTakeTurnsAndTheSecondWaitsWithNoLockHeld) {
  const std::string good = base64_encode(png_bytes);
  std::vector<uint64_t> asked;
  on_event = [&](std::string_view name, const Json& payload) {
    if (name != "look") return;
    uint64_t id = payload["id"].get<uint64_t>();
    asked.push_back(id);
    // The first look was answered and kept its picture before the second was sent.
    if (id == 2) {
      EXPECT_TRUE(fs::exists(folder / "design/shots/Home-phone.png"));
      look_done(*state, id, good, std::nullopt);
    }
  };
  std::thread second;
  bridge::ToolAnswer b;
  clock.on_wait = [&](int64_t) {
    // The hook can run for more than one wait, and assigning to a std::thread that is still
    // joinable ends the program.
    if (second.joinable()) return;
    // While the first look waits for the page, a second one queues behind it.
    second = std::thread([&] { b = look("design/screens/Home.HTML", "tablet"); });
    while (state_of(*state).look_turns.queued() < 2) std::this_thread::yield();
    EXPECT_EQ(asked, std::vector<uint64_t>{1});
    look_done(*state, 1, good, std::nullopt);
  };
  auto a = look("design/screens/Home.HTML");
  // The thread writes b, so it must be joined before b is read.
  second.join();
  clock.on_wait = nullptr;
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(b.ok) << b.text;
  EXPECT_EQ(asked, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(state_of(*state).look_turns.queued(), 0u);
}

TEST_F(LookTest, FailuresOfThePageAndOfTheRequest) {
  struct Case {
    std::optional<std::string> png;
    std::optional<std::string> error;
    std::string text;
  } cases[] = {
      {"", "  ", "The app could not draw the screen (no picture)"},
      {std::nullopt, "canvas tainted", "The app could not draw the screen (canvas tainted)"},
      {base64_encode("GIF89a......"), std::nullopt, "The picture came back broken"},
  };
  for (const auto& c : cases) {
    page_answers(c.png, c.error);
    auto a = look("design/screens/Home.HTML");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.text);
  }
  on_event = nullptr;  // nobody draws: the 30 s pass on the manual clock at once
  EXPECT_EQ(look("design/screens/Home.HTML").text, "The app did not draw the screen in time; try again");
  look_done(*state, 3, std::string("x"), std::nullopt);  // late: nothing waits
  // Size names are matched with their case, unlike the extension of a screen.
  EXPECT_EQ(look("design/screens/Home.HTML", "Phone").text, "size must be phone, tablet or desktop");
  EXPECT_EQ(look("design/screens/none.html").text, "design/screens/none.html was not found");
  // One byte more than 2 MiB (2 × 1024 × 1024 = 2097152).
  ASSERT_TRUE(write_file_atomic(folder / "design/screens/big.html", std::string(2097153, 'x')));
  EXPECT_EQ(look("design/screens/big.html").text, "The screen's file is too large to draw");
}

TEST_F(LookTest, ALinkOutOfTheScreensFolderIsRefused) {
  ASSERT_TRUE(write_file_atomic(dir / "secret" / "id_rsa", "KEY"));
  // The link's own name is a valid screen name, so the refusal has to come from where it leads.
  // The page stands ready with a good picture, so a look that got through would succeed.
  fs::create_symlink(dir / "secret" / "id_rsa", folder / "design/screens/key.html");
  page_answers(base64_encode(png_bytes));
  auto a = look("design/screens/key.html");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(starts_with(a.text, "Only the screens in design/screens/"));
  EXPECT_TRUE(request.is_null());  // nothing of the file went to the page
}

// Uses the plain fixture, which does not switch headless off as LookTest does: the screen exists
// and the look is still refused.
TEST_F(CoordTest, LookNeedsTheWindowWhenHeadless) {
  add_team({{"dev", ""}});
  ASSERT_TRUE(write_file_atomic(folder / "design/screens/a.html", "x"));
  auto a = serve_look(*state, "p", "dev", Json{{"path", "design/screens/a.html"}});
  EXPECT_EQ(a.text,
            "Looking at a screen this way needs the app's window: on a server use check_in_browser or browser "
            "instead");
}

TEST_F(CoordTest, HandoverNotes) {
  add_team({{"ann", ""}, {"th", ""}, {"anon", ""}});
  edit_team([](config::Team& t) {
    // In the file name the blank and the "#" each become "-", giving "Ann--1"; the heading inside
    // keeps the real name.
    t.agents[0].name = "Ann #1";
    t.agents[1].name = "สมชาย_ก";
    // With no name, the member's id serves for both the file and the heading.
    t.agents[2].name = "";
  });
  EXPECT_EQ(serve_handover(*state, "p", "ann", " \n ").error(), "The note is empty");
  EXPECT_EQ(serve_handover(*state, "q", "ann", "x").error(), "Project not found");
  ASSERT_EQ(*serve_handover(*state, "p", "ann", "x"), "Saved; end your turn now");
  EXPECT_EQ(read(folder / ".molvane/handover/Ann--1.md"), "# Ann #1\n\nx\n");
  // An entry in this map is what marks a hand-over as going on. Ann's note came before it and went
  // only to her file; the notes from here on are also gathered in the map.
  coord::state_of(*state).handovers.lock()->emplace("p", std::map<std::string, std::string>{});
  // One character over the limit: 12000 are kept and an ellipsis marks the cut.
  ASSERT_TRUE(serve_handover(*state, "p", "th", std::string(12001, 'n')));
  EXPECT_EQ(read(folder / ".molvane/handover/สมชาย_ก.md"), "# สมชาย_ก\n\n" + std::string(12000, 'n') + "…\n");
  ASSERT_TRUE(serve_handover(*state, "p", "anon", "mine"));
  EXPECT_EQ(read(folder / ".molvane/handover/anon.md"), "# anon\n\nmine\n");
  // An id that belongs to no member is accepted and used as the name.
  ASSERT_TRUE(serve_handover(*state, "p", "ghost", "who"));
  EXPECT_EQ(read(folder / ".molvane/handover/ghost.md"), "# ghost\n\nwho\n");
  // Copies the notes while the lock is held, so the checks below work on their own map.
  auto notes = coord::state_of(*state).handovers.lock()->at("p");
  // The three are th, anon and ghost; ann's is not among them. They are kept by member id and
  // without the heading that the files have.
  EXPECT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes["anon"], "mine");
  EXPECT_FALSE(handover_in_progress(*state, "other"));
}

}  // namespace
}  // namespace molvane::coord
