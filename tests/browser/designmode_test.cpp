// Design Mode through its page commands, with the real Chromium of this machine against a page
// served on loopback; sending with the real board and the owner's message.
#include "board/board.hpp"
#include "board/handout.hpp"
#include "browser/url.hpp"
#include "core/crypto.hpp"
#include "design_fixture.hpp"

#include <sys/wait.h>

#include <future>
#include <tuple>

namespace molvane::browser::testing {
namespace {

using app::testing::call;
using app::testing::error_of;

// Fixed positions tie the coordinates used below to known elements: y 10 meets div#main, y 70 the
// three-class box, y 105 the span beneath eight nested divs, and y 210 div#over, which covers the
// button. The 20000px filler leaves far more room to scroll than one wheel step takes, and the 35
// log lines are more than the console list holds.
constexpr std::string_view design_page = R"(<!doctype html><html><head><title>Design</title></head>
<body style="margin:0">
<div id="main" style="position:absolute;left:0;top:0;width:300px;height:50px">Welcome home</div>
<div class="a b c" style="position:absolute;left:0;top:60px;width:300px;height:30px">classes</div>
<div style="position:absolute;left:0;top:100px"><div><div><div><div><div><div><div>
<span class="deep" style="display:inline-block;width:20px;height:10px">x</span></div></div></div></div></div></div></div></div>
<div style="position:absolute;left:0;top:200px;width:200px;height:40px">
<button id="under" style="width:200px;height:40px">Under</button>
<div id="over" style="position:absolute;left:0;top:0;width:200px;height:40px"></div></div>
<div style="height:20000px"></div>
<script>for (let i = 1; i <= 35; ++i) console.log("line " + i);</script>
</body></html>)";

class DesignMode : public DesignTest {
 protected:
  // The page's number once it is `want` (a wheel may scroll smoothly), or the last one read.
  double settled_number(std::string_view expression, double want) {
    // No scroll position wanted here is negative, so -1 stands for "no number read" and cannot
    // pass for a result.
    double got = -1;
    bool lost = false;
    // The session is taken anew in each round and given back when the lambda returns, so the page
    // is not held between polls.
    eventually([&] {
      auto held = take_browser_session(*state, "p/#owner", dir, folder);
      // Returning true ends the polling at once, since a session that cannot be taken will not
      // yield the number; `lost` then tells this end from a real match.
      if (!held) return lost = true;
      auto v = page_evaluate(**held, expression);
      got = v && v->is_number() ? v->get<double>() : -1;
      return got == want;
    });
    // Without this check a lost session would hand back the number of an earlier round as if it
    // were current.
    return lost ? -1 : got;
  }
};

// These paths are refused before a browser is needed, so unlike the tests below this one has no
// skip for a machine without Chromium.
TEST_F(DesignMode, NothingRunsBeforeAnOpenAndNothingStartsWhenThePageIsNotServed) {
  EXPECT_EQ(error_of(run("design_mode_act", {{"act", "view"}})), "Design Mode was closed: open it again");
  // A peek with no session is an empty answer, not an error as for act and pick. The "<failed>"
  // fallback keeps a real error from passing as null.
  EXPECT_EQ(run("design_mode_peek", {{"x", 1}, {"y", 2}}).value_or("<failed>"), Json(nullptr));
  EXPECT_EQ(error_of(run("design_mode_pick", {{"x", 1}, {"y", 2}})), "Design Mode was closed: open it again");
  // This goes through call because run would overwrite the team with "p".
  EXPECT_EQ(error_of(call(*state, "design_mode_open", {{"team", "nope"}})), "Project not found");

  // Listening and then closing yields a port number that was free a moment ago, so a connection to
  // it is refused at once.
  auto free_port = test_support::listen_on_loopback(1);
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port.port) + "/";
  ::close(free_port.fd);
  // Called directly: the wait for the browser's link is longer than the command helper's own.
  auto opened = open_design_page(*state, "p", url, std::nullopt);
  // Success is turned into "<ok>" so that an unexpected open shows up as a plain mismatch and
  // error() is not read from a result that holds none.
  EXPECT_EQ(opened ? std::string("<ok>") : opened.error(),
            "Nothing answers at " + url + ": press Run in the Preview tab first, then try again");
  EXPECT_TRUE(run_entries("cdp-").empty()) << "no browser was started";
  // A failed command falls back to null, which differs from the empty array, so this checks both
  // that the command works and that the list is empty.
  EXPECT_EQ(run("design_mode_picks", Json::object()).value_or(Json()), Json::array());
}

TEST_F(DesignMode, TheOwnerWorksOnTheLivePageAndPicksItsParts) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  ASSERT_EQ(::system(("git -C '" + folder.string() + "' init -q").c_str()), 0);
  fs::create_directories(folder / "src");
  ASSERT_TRUE(write_file_atomic(folder / "src/App.jsx",
                                "export function App() {\n  return <div>\n    Welcome home\n"
                                "    <div id=\"main\">Welcome home</div>\n  </div>;\n}\n"));
  // A committed link to a device must not hang the search of the pick.
  fs::create_symlink("/dev/zero", folder / "src/zero.js");
  // Chromium asks for /favicon.ico on its own; an entry for it lets that request succeed, so a
  // failed load does not add itself to the console lines counted below.
  PageServer pages(std::map<std::string, std::string>{{"/", std::string(design_page)}, {"/favicon.ico", ""}});

  auto opened = run("design_mode_open", {{"url", pages.url("/")}, {"size", "phone"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)["url"], pages.url("/"));
  EXPECT_EQ((*opened)["title"], "Design");
  EXPECT_EQ((*opened)["size"], "phone");
  EXPECT_EQ((*opened)["w"], 390);
  EXPECT_EQ((*opened)["h"], 844);
  std::string png;
  ASSERT_TRUE(base64_decode((*opened)["png"].get<std::string>(), png));
  // A PNG begins with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const Json& console = (*opened)["console"];
  ASSERT_EQ(console.size(), 20u) << console.dump();
  EXPECT_NE(console.front().get<std::string>().find("line 16"), std::string::npos) << console.dump();
  EXPECT_NE(console.back().get<std::string>().find("line 35"), std::string::npos) << console.dump();
  const auto profiles = run_entries("cdp-");
  ASSERT_EQ(profiles.size(), 1u);

  // Size names are matched by case: "Phone" is not "phone", and an unknown size falls back to
  // desktop instead of failing.
  auto again = run("design_mode_open", {{"url", pages.url("/")}, {"size", "Phone"}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["size"], "desktop");
  EXPECT_EQ((*again)["w"], 1440);
  EXPECT_EQ((*again)["h"], 900);
  EXPECT_EQ(run_entries("cdp-"), profiles) << "the second open reuses the browser";

  // An unknown act is an error that names it, whereas an unknown size is quietly replaced.
  EXPECT_EQ(error_of(run("design_mode_act", {{"act", "Click"}})), "unknown act Click");
  // One wheel step is limited to 5000: 9000 moves the page from 0 to 5000, although the filler
  // leaves room for more. The step back of -9000 then ends at the top, 0, where the coordinates of
  // the peeks and picks below are valid again.
  const std::vector<std::pair<double, double>> scrolls = {{9000, 5000}, {-9000, 0}};
  for (const auto& [dy, scrolled] : scrolls) {
    auto r = run("design_mode_act", {{"act", "scroll"}, {"x", 10}, {"y", 10}, {"dy", dy}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(settled_number("scrollY", scrolled), scrolled) << dy;
  }

  // A label takes the id when there is one, otherwise at most two classes, so "a b c" gives
  // div.a.b. A point outside the page gives null.
  const std::vector<std::pair<Json, Json>> peeks = {
      {{{"x", 10}, {"y", 10}}, {{"label", "div#main"}, {"x", 0}, {"y", 0}, {"w", 300}, {"h", 50}}},
      {{{"x", 10}, {"y", 70}}, {{"label", "div.a.b"}, {"x", 0}, {"y", 60}, {"w", 300}, {"h", 30}}},
      {{{"x", -5}, {"y", 10}}, nullptr},
  };
  for (const auto& [at, want] : peeks) EXPECT_EQ(run("design_mode_peek", at).value_or("<failed>"), want) << at;

  auto first = run("design_mode_pick", {{"x", 10}, {"y", 10}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ((*first)["selector"], "div#main");
  EXPECT_EQ((*first)["tag"], "div");
  EXPECT_EQ((*first)["text"], "Welcome home");
  EXPECT_EQ((*first)["size"], "desktop");
  EXPECT_EQ((*first)["bx"], Json::array({0, 0, 300, 50}));
  EXPECT_EQ((*first)["sources"], Json::array({"src/App.jsx:4", "src/App.jsx:3"}));
  ASSERT_TRUE(base64_decode((*first)["crop"].get<std::string>(), png));
  EXPECT_EQ(png.substr(1, 3), "PNG");

  auto deep = run("design_mode_pick", {{"x", 5}, {"y", 105}});
  ASSERT_TRUE(deep.has_value()) << deep.error();
  // Splitting at '>' leaves the spaces around it, hence the leading space in " span.deep". The
  // span has eight divs above it, so six parts show that the path is cut to its nearest ancestors.
  const auto parts = split((*deep)["selector"].get<std::string>(), '>');
  EXPECT_EQ(parts.size(), 6u) << (*deep)["selector"];
  EXPECT_EQ(parts.back(), " span.deep") << (*deep)["selector"];
  // The point lies on both the button and the box laid over it; the pick takes the topmost
  // element, as a real click would.
  auto over = run("design_mode_pick", {{"x", 10}, {"y", 210}});
  ASSERT_TRUE(over.has_value()) << over.error();
  EXPECT_EQ((*over)["selector"], "div#over");
  EXPECT_EQ(error_of(run("design_mode_pick", {{"x", -5}, {"y", 10}})), "There is nothing of the page there");

  // Ids 1, 2 and 3 are taken by now. The next pick gets 4, which shows that the refused pick used
  // up no id and that a removed id is not given out again.
  ASSERT_TRUE(run("design_mode_unpick", {{"id", 2}}).has_value());
  auto fourth = run("design_mode_pick", {{"x", 10}, {"y", 10}});
  ASSERT_TRUE(fourth.has_value()) << fourth.error();
  EXPECT_EQ((*fourth)["id"], 4);
  EXPECT_EQ(pick_ids(), (std::vector<uint32_t>{1, 3, 4}));

  {
    // The table is filled directly, which is quicker than picking on the page. The loop stops one
    // short of max_picks, and the block ends the lock before the pickers start, since they need
    // the same table.
    auto table = state_of(*state).picks.lock();
    auto& entry = table->projects["p"];
    while (entry.picks.size() + 1 < max_picks) entry.picks.push_back(Pick{.id = ++entry.last_id});
  }
  // Two picks at the same moment for the one place left: one is taken, the other refused.
  std::vector<std::string> outcomes(2);
  {
    // Each thread writes its own element of a vector that no longer grows, so the references stay
    // valid. The jthreads join at the end of the block, before outcomes is read.
    std::vector<std::jthread> pickers;
    for (auto& outcome : outcomes)
      pickers.emplace_back([&] { outcome = error_of(run("design_mode_pick", {{"x", 10}, {"y", 10}})); });
  }
  // Either thread may win, so the results are sorted first; '2' comes before '<' in ASCII, which
  // puts the refusal ahead of "<ok>".
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"20 parts are picked already: send these first", "<ok>"}));
  EXPECT_EQ(pick_ids().size(), max_picks);
  EXPECT_EQ(error_of(run("design_mode_pick", {{"x", 10}, {"y", 10}})), "20 parts are picked already: send these first");

  ASSERT_TRUE(run("design_mode_close", Json::object()).has_value());
  EXPECT_TRUE(run_entries("cdp-").empty());
  EXPECT_EQ(error_of(run("design_mode_act", {{"act", "view"}})), "Design Mode was closed: open it again");
  EXPECT_EQ(run("design_mode_peek", {{"x", 1}, {"y", 2}}).value_or("<failed>"), Json(nullptr));
  // Picks are stored by project in the state and not in the browser session, so closing the
  // session leaves them ready to send.
  EXPECT_EQ(pick_ids().size(), max_picks) << "the picks outlive the session";
}

TEST_F(DesignMode, ActGoOpensThePage) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  PageServer pages(std::map<std::string, std::string>{{"/", std::string(design_page)}, {"/favicon.ico", ""}});
  // No open comes before this: "go" may start the session itself, while "view" without one is
  // refused.
  auto r = run("design_mode_act", {{"act", "go"}, {"text", pages.url("/")}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["title"], "Design");
  // A click without x and y is accepted too, and the reply still carries the page's address.
  auto clicked = run("design_mode_act", {{"act", "click"}});
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_EQ((*clicked)["url"], pages.url("/"));
}

// A picked part that holds a password field keeps the field's served value back: the pick goes to a
// member as text.
TEST_F(DesignMode, APickKeepsAPasswordsValueBack) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  PageServer pages(std::map<std::string, std::string>{
      {"/",
       "<body style=\"margin:0\"><form id=\"login\" style=\"width:300px;height:80px\">"
       "<input type=\"password\" value=\"topsecret\" style=\"width:100px\"></form>"},
      {"/favicon.ico", ""}});
  ASSERT_TRUE(run("design_mode_open", {{"url", pages.url("/")}}).has_value());
  // The input is 100px wide in a form of 300px, so x 250 hits the form itself and x 20 the input.
  // Both picks must withhold the value: the form's html contains the input, the other pick is the
  // input.
  for (const auto& [x, y, selector] : {std::tuple{250, 40, "form#login"}, std::tuple{20, 10, "form#login > input"}}) {
    auto pick = run("design_mode_pick", {{"x", x}, {"y", y}});
    ASSERT_TRUE(pick.has_value()) << pick.error();
    EXPECT_EQ((*pick)["selector"], selector);
    const std::string html = (*pick)["html"];
    EXPECT_NE(html.find("type=\"password\""), std::string::npos) << html;
    // The whole pick is searched, not just its html, so the value may not turn up in the text, the
    // styles or another field either.
    EXPECT_EQ(pick->dump().find("topsecret"), std::string::npos) << html;
  }
}

// Pages that are hard on the pick: a text cut in the middle of an emoji, a megabyte id and a giant
// box; and an .html file of the project, opened without a server.
TEST_F(DesignMode, OddPagesArePickedWholeAndBounded) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  // The emoji takes two UTF-16 units, the units in which page script counts. After 199 letters, a
  // cut at 200 would keep half of it, so the expected text drops it whole.
  const std::string text = std::string(199, 'a') + "\xF0\x9F\x98\x80 tail";
  // 1 << 20 is 1048576 letters, far above the limits of 300 for the selector and 100000 for the
  // whole pick, so an uncut copy of the id in any field fails the test.
  const std::string huge_id(1 << 20, 'q');
  const std::string page =
      "<!doctype html><title>Odd</title><body style=\"margin:0\">"
      "<div style=\"position:absolute;left:0;top:0;width:300px;height:40px\">" +
      text + "</div><div id=\"" + huge_id +
      "\" style=\"position:absolute;left:0;top:50px;width:300px;height:40px\">big</div>"
      "<div style=\"position:absolute;left:0;top:100px;width:90000px;height:90000px\">giant</div>";
  PageServer pages(std::map<std::string, std::string>{{"/", page}, {"/favicon.ico", ""}});
  auto opened = run("design_mode_open", {{"url", pages.url("/")}});
  ASSERT_TRUE(opened.has_value()) << opened.error();

  auto big = run("design_mode_pick", {{"x", 10}, {"y", 60}});
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_LE((*big)["selector"].get<std::string>().size(), 300u);
  EXPECT_LE(big->dump().size(), 100000u);
  auto peek = run("design_mode_peek", {{"x", 10}, {"y", 60}});
  ASSERT_TRUE(peek.has_value()) << peek.error();
  EXPECT_LE((*peek)["label"].get<std::string>().size(), 300u);

  auto cut = run("design_mode_pick", {{"x", 10}, {"y", 10}});
  EXPECT_EQ(cut.value_or(Json::object()).value("text", "<failed>"), std::string(199, 'a')) << "never half an emoji";

  // The box is 90000px on each side; a picture must still come back, which needs the captured area
  // to be bounded.
  auto giant = run("design_mode_pick", {{"x", 10}, {"y", 110}});
  ASSERT_TRUE(giant.has_value()) << giant.error();
  std::string png;
  ASSERT_TRUE(base64_decode((*giant)["crop"].get<std::string>(), png));
  EXPECT_EQ(png.substr(1, 3), "PNG");

  ASSERT_TRUE(write_file_atomic(folder / "odd.html", page));
  // A plain file name is looked up in the project folder and opened through a file URL. The
  // expected URL is built from the resolved path, so a symbolic link above the folder does not
  // matter.
  auto file = run("design_mode_open", {{"url", "odd.html"}});
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ((*file)["title"], "Odd");
  EXPECT_EQ((*file)["url"], file_url_from_path(bridge::resolve_path(folder / "odd.html")));
}

// When the browser under Design Mode ends, the acts say it was closed and start no browser of their
// own (one would show an empty page as if it were the owner's).
TEST_F(DesignMode, ABrowserThatEndedIsNotReplacedByAnAct) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  PageServer pages(std::map<std::string, std::string>{{"/", std::string(design_page)}, {"/favicon.ico", ""}});
  auto opened = run("design_mode_open", {{"url", pages.url("/")}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  pid_t group = 0;
  {
    // The process group is read under the registry's lock, and the block drops that lock before
    // the kill and the commands below, which look sessions up themselves.
    auto& b = state_of(*state);
    MutexLock registry(b.sessions_lock);
    group = b.sessions.at("p/#owner")->group;
  }
  // This must hold before the kill: kill(-1) would signal every process the user may signal, and a
  // group of 0 would mean the test's own.
  ASSERT_GT(group, 1);
  // The negative number signals the whole group, so the browser's helper processes in it end along
  // with the leader.
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  // Waited for without reaping it (the session's own check does that): a leader with threads still
  // ending is not waitable yet.
  siginfo_t info{};
  int waited = 0;
  // With WNOHANG, waitid also returns 0 when nothing has ended yet and leaves si_pid at 0. The end
  // is therefore known by si_pid, and a nonzero return stops the polling as an error.
  eventually([&] {
    waited = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT);
    return waited != 0 || info.si_pid == group;
  });
  ASSERT_EQ(waited, 0);
  ASSERT_EQ(info.si_pid, group);

  EXPECT_EQ(error_of(run("design_mode_act", {{"act", "view"}})), "Design Mode was closed: open it again");
  EXPECT_EQ(error_of(run("design_mode_pick", {{"x", 10}, {"y", 10}})), "Design Mode was closed: open it again");
  EXPECT_EQ(run("design_mode_peek", {{"x", 10}, {"y", 10}}).value_or("<failed>"), Json(nullptr));
  EXPECT_TRUE(run_entries("cdp-").empty()) << "no browser was started in its place";
  EXPECT_FALSE(has_browser_session(*state, "p/#owner"));
}

// A peek while another call has the page answers null at once instead of waiting on a worker.
TEST_F(DesignMode, APeekNeverWaitsForABusyPage) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  PageServer pages(std::map<std::string, std::string>{{"/", std::string(design_page)}, {"/favicon.ico", ""}});
  ASSERT_TRUE(run("design_mode_open", {{"url", pages.url("/")}}).has_value());
  std::optional<Result<Json>> peeked;
  {
    // Holding the session here makes the page busy for as long as `busy` lives.
    auto busy = take_open_browser_session(*state, "p/#owner", folder);
    ASSERT_TRUE(busy.has_value());
    auto peek = std::async(std::launch::async, [&] { return run("design_mode_peek", {{"x", 10}, {"y", 10}}); });
    // The limit is generous, so a slow machine does not fail the test; a peek that really waits
    // for the page cannot finish before `busy` is released.
    if (peek.wait_for(std::chrono::seconds(20)) == std::future_status::ready) peeked = peek.get();
    // The page is released before waiting for a late peek. A future from std::async blocks in its
    // destructor, so with the session still held a waiting peek would hang the test instead of
    // failing it.
    busy.reset();
    if (!peeked) peek.wait();
  }
  ASSERT_TRUE(peeked.has_value()) << "the peek waited for the busy page";
  EXPECT_EQ(peeked->value_or("<failed>"), Json(nullptr));
  // The same peek answers normally once the page is free, so the null above came from the busy
  // page and not from the point.
  EXPECT_EQ(run("design_mode_peek", {{"x", 10}, {"y", 10}}).value_or(Json())["label"], "div#main");
}

// A server that takes the connection and never answers (a dev server still starting) is told apart
// from a page error, and the browser whose link timed out waiting is not left running.
TEST_F(DesignMode, AServerThatNeverAnswersLeavesNoBrowser) {
  if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  // Nothing accepts on this socket, yet the kernel completes connections into its backlog, so the
  // browser connects and then waits for a reply that never comes.
  auto silent = test_support::listen_on_loopback(16);
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  state_of(*state).design_navigate_ms = 1500;
  state_of(*state).design_navigate_ms = 1500;
  // Called directly: the wait for the browser's link is longer than the command helper's own.
  auto opened = open_design_page(*state, "p", url, std::nullopt);
  // The message is the same as for a closed port: for the owner both mean that the page is not
  // being served.
  EXPECT_EQ(opened ? std::string("<ok>") : opened.error(),
            "Nothing answers at " + url + ": press Run in the Preview tab first, then try again");
  EXPECT_TRUE(run_entries("cdp-").empty());
  EXPECT_EQ(error_of(run("design_mode_act", {{"act", "view"}})), "Design Mode was closed: open it again");
  ::close(silent.fd);
}

}  // namespace
}  // namespace molvane::browser::testing
