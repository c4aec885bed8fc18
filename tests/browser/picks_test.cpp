// Design Mode's picks without a browser: the likely source lines over temporary project trees,
// the pick helpers, and sending picks as a message or as a board task.
#include <sys/stat.h>

#include <regex>

#include "board/board.hpp"
#include "board/handout.hpp"
#include "board/rules.hpp"
#include "core/crypto.hpp"
#include "design_fixture.hpp"

namespace molvane::browser::testing {
namespace {

using app::testing::error_of;

// Picks are placed straight into the state's table and project files straight on disk, so the
// commands run on known data and no Chromium is needed.
class Picks : public DesignTest {
 protected:
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((folder / path).parent_path());
    ASSERT_TRUE(write_file_atomic(folder / path, text));
  }
  // The id given by the caller is overwritten with the project's next number, so in a fresh test
  // the picks are 1, 2, 3 and so on in the order they are added.
  void add_pick(Pick pick) {
    auto table = state_of(*state).picks.lock();
    auto& entry = table->projects["p"];
    pick.id = ++entry.last_id;
    entry.picks.push_back(std::move(pick));
  }
  // A folder that does not exist sets the error code and gives an empty list, so this also works
  // before a picture has been saved. The names are sorted because directory order is not fixed.
  std::vector<std::string> pictures() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder / ".molvane/picks", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(Picks, LikelyLinesScoreSkipAndBoundTheirSearch) {
  // The first line of big.json would match, so it is the size of over 600 KB alone that keeps the
  // file out of the results.
  const std::string big(600 * 1024, 'x');
  put("big.json", "welcome home\n" + big);
  put("a.jsx", "welcome home\n<b id=\"main\">Welcome Home</b>\n");
  put("b.html", "nothing\n  <p>Welcome home</p>\n");
  put("c.CSS", "welcome home {}\n");
  put("crlf.ts", "one\r\ntwo\r\nWelcome home\r\n");
  // Seven matching lines against a limit of five labels.
  put("many.md", "welcome home\nwelcome home\nwelcome home\nwelcome home\nwelcome home\nwelcome home\nwelcome home\n");
  for (std::string skipped : {"dist/x.js", "web/dist/y.js", "app.min.js", "node_modules/z/i.js", "build/q.js",
                              ".molvane/k.js", "package-lock.json", "yarn.lock", "z.js.map", "notes.txt"})
    put(skipped, "welcome home\n");
  put("odd\nname.js", "welcome home\n");
  put("tab\tname.js", "welcome home\n");
  // Opening a FIFO for reading blocks until a writer comes, and /dev/zero has no end, so either
  // one would hang a search that did not check the kind of file first.
  ASSERT_EQ(::mkfifo((folder / "pipe.js").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", folder / "zero.js");

  // The spaces around the own text must be trimmed, since the lines in a.jsx and c.CSS do not have
  // them on both sides.
  const Json welcome = {{"own", " Welcome home "}, {"text", "Welcome home now"}, {"id", "main"}};
  struct Case {
    std::string what;
    std::vector<std::string> paths;
    Json found;
    std::vector<std::string> labels;
  };
  // Each case hands likely_lines its own list of paths, so the files of other cases play no part.
  // The list order matters too, as it settles equal scores.
  const std::vector<Case> cases = {
      {"text and id together come first", {"a.jsx"}, welcome, {"a.jsx:2", "a.jsx:1"}},
      {"equal scores keep the listed order",
       {"b.html", "c.CSS", "crlf.ts"},
       welcome,
       {"b.html:2", "c.CSS:1", "crlf.ts:3"}},
      {"a big file is passed over, the next one read", {"big.json", "c.CSS"}, welcome, {"c.CSS:1"}},
      {"at most five labels", {"many.md"}, welcome, {"many.md:1", "many.md:2", "many.md:3", "many.md:4", "many.md:5"}},
      {"skipped folders, minified, locks, maps and other kinds",
       {"dist/x.js", "web/dist/y.js", "app.min.js", "node_modules/z/i.js", "build/q.js", ".molvane/k.js",
        "package-lock.json", "yarn.lock", "z.js.map", "notes.txt"},
       welcome,
       {}},
      {"a FIFO and a device are never read", {"pipe.js", "zero.js", "c.CSS"}, welcome, {"c.CSS:1"}},
      // A label is one line of the member's message.
      {"names holding control characters are passed over",
       {"odd\nname.js", "tab\tname.js", "c.CSS"},
       welcome,
       {"c.CSS:1"}},
      {"a two-letter text gives no clue, the id still does",
       {"a.jsx"},
       {{"own", "OK"}, {"text", "ok"}, {"id", "main"}},
       {"a.jsx:2"}},
      {"no clue, no search", {"a.jsx"}, {{"own", "ab"}, {"id", "ab"}, {"classAttr", "btn"}}, {}},
      {"the class attribute is a clue", {"b.html"}, {{"classAttr", "nothing"}}, {"b.html:1"}},
  };
  // The calls share one tree and change nothing in it; `what` names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(likely_lines(folder, c.paths, c.found), c.labels) << c.what;
}

TEST_F(Picks, LikelyFilesWalksTheProjectsListedFiles) {
  // likely_files takes no list of paths and finds the files itself through the project's listing,
  // so the folder is made a git repository first.
  ASSERT_EQ(::system(("git -C '" + folder.string() + "' init -q").c_str()), 0);
  put("src/App.JSX", "<div id=\"main\">Welcome home</div>\n");
  put("dist/App.js", "<div id=\"main\">Welcome home</div>\n");
  fs::create_symlink("/dev/zero", folder / "src/zero.js");
  const Json found = {{"own", "Welcome home"}, {"id", "main"}};
  // Just the file under src is named: dist is a skipped folder, zero.js links to a device, and the
  // extension JSX counts in capitals as well.
  EXPECT_EQ(likely_files(*state, "p", folder, found), (std::vector<std::string>{"src/App.JSX:1"}));
  // An empty folder path and an unknown project both give an empty list and not an error.
  EXPECT_TRUE(likely_files(*state, "p", fs::path(), found).empty());
  EXPECT_TRUE(likely_files(*state, "nope", folder, found).empty());
}

TEST(PickHelpers, PairsAndTheClipAroundTheBox) {
  // An entry counts when its first two items are strings. ["f","g","h"] gives f and g, while a
  // single item, a bare string and a pair with a number are dropped without failing the rest.
  const auto pairs = json_string_pairs(Json::parse(R"([["a","b"], ["c"], "d", ["e", 1], ["f","g","h"]])"));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"f", "g"}}));
  EXPECT_TRUE(json_string_pairs(Json("x")).empty());
  // The clip adds 8 on every side: x 0 becomes -8 and width 20 becomes 36. Height 3000 would
  // become 3016 and is capped at 1600. A value that is missing or not a number counts as 0 for the
  // position and 1 for the size, which gives 1 + 16 = 17.
  const std::vector<std::pair<Json, std::array<double, 4>>> clips = {
      {{{"x", 0}, {"y", 0}, {"w", 20}, {"h", 10}}, {-8, -8, 36, 26}},
      {{{"x", 5}, {"y", 40}, {"w", 100}, {"h", 3000}}, {-3, 32, 116, 1600}},
      {{{"x", "1"}}, {-8, -8, 17, 17}},
  };
  for (const auto& [box, want] : clips) {
    const Clip c = pick_clip(box);
    EXPECT_EQ((std::array<double, 4>{c.x, c.y, c.width, c.height}), want) << box;
  }
}

// The values go past the limits of the message: 80 letters of text against 60 shown, 14 styles
// against 10, and html with line breaks. The id is left out because add_pick sets it.
Pick sample_pick(std::string crop) {
  Pick p;
  p.url = "http://127.0.0.1:5173/";
  p.size = "desktop";
  p.selector = "main > button.go";
  p.tag = "button";
  p.text = std::string(80, 'w');
  p.html = "<button class=\"go\">\r\n  Go\n</button>";
  for (int i = 1; i <= 14; ++i) p.styles.emplace_back("s" + std::to_string(i), "v");
  p.sources = {"src/App.jsx:4", "src/App.css:9"};
  p.bx = {1, 2, 3, 4};
  p.crop = std::move(crop);
  return p;
}

TEST_F(Picks, SendingAPickAsAMessageKeepsItsPictureAndTheOtherPicks) {
  // These become ids 1 to 4; the third has no picture, which matters for the numbering of the
  // second send.
  add_pick(sample_pick(base64_encode("first picture")));
  add_pick(sample_pick(base64_encode("second picture")));
  add_pick(sample_pick(""));
  add_pick(sample_pick(base64_encode("fourth picture")));

  EXPECT_EQ(error_of(run("design_mode_send", {{"agent", "zz"}, {"notes", Json::array()}, {"task", false}})),
            "That member was not found");
  // An id that is not among the picks is passed over, and with nothing left to send the command is
  // refused.
  EXPECT_EQ(
      error_of(run("design_mode_send", {{"agent", "a"}, {"notes", Json::array({Json{{"id", 9}}})}, {"task", false}})),
      "No part of the page is picked yet");
  // A note that is neither an object nor an array is an error. None of these three refused sends
  // may use up a pick, which the list of ids after the next send confirms.
  EXPECT_FALSE(run("design_mode_send", {{"agent", "a"}, {"notes", Json::array({"x"})}, {"task", false}}).has_value());

  // Pick 2 is sent without a note, and the blank extra counts as none, so the message below starts
  // directly with its heading.
  auto sent = run("design_mode_send",
                  {{"agent", "a"}, {"notes", Json::array({Json{{"id", 2}}})}, {"task", false}, {"extra", "  "}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, "Sent to Name-a");
  const auto files = pictures();
  ASSERT_EQ(files.size(), 1u);
  // The number after the time is the part's place in the message, so pick 2 sent alone is saved as
  // 1.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{8}-\d{6}-1\.png)"))) << files[0];
  EXPECT_EQ(read_file(folder / ".molvane/picks" / files[0]).value_or(""), "second picture");
  const std::string picture = ".molvane/picks/" + files[0];
  const auto users = events_of("user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["data"]["attachments"], Json::array({picture}));
  // The text is cut to 60 letters, and an ellipsis marks the cut.
  const std::string w60 = std::string(60, 'w') + "…";
  // In the html each line-break character becomes one space: CR, LF and the two spaces of indent
  // make the four before Go. That keeps the html on a single line of the message.
  EXPECT_EQ(
      json_str(users[0], "text"),
      "From Design Mode — the page http://127.0.0.1:5173/ (desktop):\n"
      "\n"
      "1. button \"" +
          w60 +
          "\" — (no note: see the picture)\n"
          "   selector: main > button.go\n"
          "   Likely files: src/App.jsx:4, src/App.css:9\n"
          "   style: s1 v · s2 v · s3 v · s4 v · s5 v · s6 v · s7 v · s8 v · s9 v · s10 v\n"
          "   Picture: " +
          picture +
          "\n"
          "   html: <button class=\"go\">    Go </button>\n"
          "\n"
          "Change each part as its note says, then open the same page with crew → browser (screenshot) to see the "
          "result before you report.");
  // Just the part that was sent leaves the table; the others keep their ids.
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{1, 3, 4}));

  // A part without a picture has no picture line, yet its place counts; a second send in the same
  // second never replaces the pictures of the first.
  auto more = run("design_mode_send", {{"agent", "b"},
                                       {"notes", Json::array({Json::array({3, "first"}), Json::array({4})})},
                                       {"task", false},
                                       {"extra", " Hi "}});
  ASSERT_TRUE(more.has_value()) << more.error();
  EXPECT_EQ(*more, "Sent to Name-b");
  EXPECT_EQ(read_file(folder / picture).value_or(""), "second picture");
  const auto all = pictures();
  ASSERT_EQ(all.size(), 2u);
  // The list is sorted by name, and the second send may fall in the same second or a later one, so
  // the new picture is found as the one that is not the first.
  const std::string second = all[0] == files[0] ? all[1] : all[0];
  // Pick 4 is second in this message, after pick 3 without a picture, so its file carries 2 and
  // not 1.
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(\d{8}-\d{6}-2(-2)?\.png)"))) << second;
  const auto after = events_of("user");
  ASSERT_EQ(after.size(), 2u);
  const std::string text = json_str(after[1], "text");
  // The extra text is trimmed and stands above the heading, set off by a blank line.
  EXPECT_TRUE(text.starts_with("Hi\n\nFrom Design Mode")) << text;
  // Notes may also be arrays of id and note; "first" takes the place of the "(no note: see the
  // picture)" wording.
  EXPECT_NE(text.find("\" — first\n   selector:"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n2. button"), std::string::npos) << text;
  size_t picture_lines = 0;
  // Counting the lines shows that the part without a picture gets no empty "Picture:" entry.
  for (size_t at = text.find("   Picture: "); at != std::string::npos; at = text.find("   Picture: ", at + 1))
    ++picture_lines;
  EXPECT_EQ(picture_lines, 1u) << text;
  EXPECT_EQ(after[1]["data"]["attachments"], Json::array({".molvane/picks/" + second}));
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{1}));
}

TEST_F(Picks, SendingAsATaskAndABoardThatRefuses) {
  add_pick(sample_pick(base64_encode("one")));
  add_pick(sample_pick(""));
  add_pick(sample_pick(""));
  // The notes name pick 2 before pick 1, and the first of them has no note. The title must come
  // from the first note that says something, trimmed to "make it red".
  auto sent =
      run("design_mode_send", {{"agent", "a"},
                               {"notes", Json::array({Json{{"id", 2}}, Json{{"id", 1}, {"note", " make it red "}}})},
                               {"task", true}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, "Sent as task T1 to Name-a");
  const board::Board b = board::current_board(*state, "p");
  ASSERT_EQ(b.tasks.size(), 1u);
  EXPECT_EQ(b.tasks[0].title, "Design Mode: make it red");
  EXPECT_EQ(b.tasks[0].assignee, "a");
  EXPECT_EQ(b.tasks[0].status, "todo");
  EXPECT_TRUE(b.tasks[0].detail.starts_with("From Design Mode — the page")) << b.tasks[0].detail;
  // The task takes the place of the message, so no user event is written.
  EXPECT_TRUE(events_of("user").empty());
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{3}));

  // The board is filled to max_tasks directly. One task is there already, so the fillers start at
  // id 1 + 2 = 3 and do not collide with T1.
  ASSERT_TRUE(board::change_board(*state, "p", [](board::Board& full, const config::Team&, uint64_t) {
                while (full.tasks.size() < board::max_tasks) {
                  board::Task t;
                  t.id = static_cast<uint32_t>(full.tasks.size() + 2);
                  t.title = "filler";
                  t.status = "todo";
                  full.tasks.push_back(t);
                }
                return Result<board::ReadyPairs>{};
              }).has_value());
  // The refusal comes from the board, after the part was found, so this shows that picks are
  // removed after the task is accepted and not before.
  EXPECT_EQ(
      error_of(run("design_mode_send", {{"agent", "a"}, {"notes", Json::array({Json::array({3})})}, {"task", true}})),
      "The board is full: remove finished tasks first");
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{3})) << "a refused task keeps every pick";
  // Nor does it leave pictures that no message names.
  const auto kept = pictures();
  // Pick 3 has no picture and could not leave a file behind, so the check is repeated with a pick
  // that has one.
  add_pick(sample_pick(base64_encode("four")));
  EXPECT_FALSE(run("design_mode_send", {{"agent", "a"}, {"notes", Json::array({Json::array({4})})}, {"task", true}})
                   .has_value());
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{3, 4}));
  // The list still holds the picture of the accepted task and nothing new.
  EXPECT_EQ(pictures(), kept);
}

}  // namespace
}  // namespace molvane::browser::testing
