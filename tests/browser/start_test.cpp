// Starting a browser and the one-shot picture, against the fake browser first on the PATH.
#include <sys/resource.h>

#include "browser_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "support/http_stand_in.hpp"

namespace molvane::browser::testing {
namespace {

using Start = BrowserTest;

// The first PATH entry holds a folder called chromium, so a search that only asked whether the
// name exists would stop there. The answer has to be the link in the second entry, as its own path
// and not the script it points to.
TEST_F(Start, TheBrowserIsLookedForOnThePathAndAFolderIsNotTakenForIt) {
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a / "chromium");
  fs::create_directories(b);
  fs::create_symlink(fs::path(MOLVANE_SOURCE_DIR) / "tests/fakes/browser-fake", b / "google-chrome");
  old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (a.string() + ":" + b.string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(find_browser(), std::optional<fs::path>(b / "google-chrome"));
}

// The browser speaks DevTools over the pipe of its descriptors 3 and 4 and is given no port.
TEST_F(Start, TheBrowserIsGivenThePipeAndNoPort) {
  use_fake_browser("record");
  ::setenv("BROWSER_FAKE_RECORD", (dir / "record.json").c_str(), 1);
  auto s = start_browser_session(dir, folder);
  ::unsetenv("BROWSER_FAKE_RECORD");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->cdp.page_session, "PAGE");
  auto record = parse_json(read_file(dir / "record.json").value_or(""));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["fd3"], true);
  EXPECT_EQ((*record)["fd4"], true);
  bool pipe = false;
  for (const auto& arg : (*record)["args"]) {
    pipe = pipe || arg == "--remote-debugging-pipe";
    EXPECT_FALSE(arg.get<std::string>().starts_with("--remote-debugging-port")) << arg;
  }
  EXPECT_TRUE(pipe) << (*record)["args"];
  // The profile path and the process id are copied while the session is whole, because the checks
  // after the drop need them.
  const fs::path profile = s->profile_dir;
  const pid_t pid = s->process->pid();
  drop_browser_session(*s);
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_FALSE(process_left(pid));
}

TEST_F(Start, ABrowserWithoutAPageIsEndedAndItsProfileRemoved) {
  use_fake_browser("no-page");
  auto s = start_browser_session(dir, folder);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "The browser did not start");
  EXPECT_TRUE(run_entries("cdp-").empty()) << "the profile of a failed start is removed";
}

TEST_F(Start, ABrowserThatEndsBeforeItAnswersDidNotStart) {
  use_fake_browser("exits");
  auto s = start_browser_session(dir, folder);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "The browser did not start");
  EXPECT_TRUE(run_entries("cdp-").empty());
}

TEST_F(Start, TheOneShotPictureKeepsTwentyConsoleLinesAndLeavesNoRunFolder) {
  test_support::HttpStandIn page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  use_fake_browser("shot");
  const std::string url = "http://localhost:" + std::to_string(page.port()) + "/";
  // The size name is matched with its case, so Phone falls back to desktop, and a wait of 100 ms
  // is raised to 500, as the first line of the answer shows.
  auto r = serve_browser(*state, "p", "a", Json{{"url", url}, {"size", "Phone"}, {"wait_ms", 100}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->image, base64_encode("PNGDATA"));
  const auto lines = split(r->text, '\n');
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "The picture of " + url + " (desktop, 1440×900) after 500 ms");
  EXPECT_TRUE(lines[1].starts_with("Kept at .molvane/proof/")) << lines[1];
  EXPECT_EQ(lines[2], "The page's console:");
  // Three heading lines and twenty console lines make 23, so the console lines stand at indexes 3
  // to 22.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[3], "\"line 1\", source: http://localhost/app.js (12)");
  EXPECT_EQ(lines[22], "\"line 20\", source: http://localhost/app.js (12)");
  EXPECT_TRUE(run_entries("browser-").empty());
  EXPECT_TRUE(took_screenshot_since(*state, "p", "a", 0));
}

TEST_F(Start, AConsoleFloodOfTheOneShotBrowserIsNotKeptInMemory) {
  test_support::HttpStandIn page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  use_fake_browser("flood");
  // On Linux ru_maxrss is the highest resident size so far, in KiB, and it does not go down again.
  // The difference of two readings is how far the call pushed the peak of this process; the fake's
  // own memory is not in it. The bound of 64 * 1024 KiB is 64 MiB, a quarter of what the fake
  // writes.
  auto peak_kib = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const long before = peak_kib();
  auto r = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(split(r->text, '\n').size(), 23u) << "the first twenty lines";
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "256 MiB went to standard error";
}

TEST_F(Start, AHangingOneShotBrowserIsEndedAndGivesNoPicture) {
  test_support::HttpStandIn page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  use_fake_browser("hang");
  // The answer limit is cut to 1.5 seconds so that the test sees it run out instead of sitting
  // through the usual one.
  state_of(*state).one_shot_answer_ms = 1500;
  auto r = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The browser gave no picture back: try again, or give a longer wait_ms");
  EXPECT_TRUE(run_entries("browser-").empty());
}

TEST_F(Start, TheExitEndsTheOneShotBrowserOfAWaitingCall) {
  test_support::HttpStandIn page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  use_fake_browser("hang");
  auto& b = state_of(*state);
  // Starts as an error so that a call that never assigned it cannot pass for an answer; it is read
  // only after the join.
  Result<BrowseAnswer> r = std::unexpected(std::string("not run"));
  std::thread call([&] { r = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}}); });
  eventually([&] { return !b.one_shot.groups().empty(); });
  ASSERT_EQ(b.one_shot.groups().size(), 1u) << "the browser never started";
  // Taken before the closing, since the list of groups empties when the browser is ended.
  const pid_t group = b.one_shot.groups()[0];
  const auto closed_at = std::chrono::steady_clock::now();
  close_all_browsers(*state);
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(30)) << "the fake waits 1000 s";
  EXPECT_EQ(r.error(), "The browser gave no picture back: try again, or give a longer wait_ms");
  // Signal 0 delivers nothing and only asks whether a target exists; the minus sign asks for the
  // whole process group, so helpers the browser started count too.
  EXPECT_NE(::kill(-group, 0), 0) << "no process of the browser is left";
  EXPECT_TRUE(run_entries("browser-").empty());
  EXPECT_EQ(serve_browser(*state, "p", "a", Json{{"url", page.url("/")}}).error(), "Molvane is closing");
}

// Every run notes how many runs it saw going (itself included) and takes two seconds.
TEST_F(Start, OneShotPicturesRunSideBySideUpToTheBound) {
  // Room for every call at once: each first sees that the page answers.
  PageServer page(std::map<std::string, std::string>{{"/", "ok"}});
  use_fake_browser("counted");
  const fs::path runs = dir / "runs";
  fs::create_directories(runs);
  ::setenv("BROWSER_FAKE_RUNS", runs.c_str(), 1);
  // Two calls more than there are slots, so some have to wait their turn and the upper bound is
  // really put to the test.
  constexpr size_t calls = OneShotSlots::count + 2;
  // Sized before the threads start, so each thread writes its own element without a lock and no
  // element moves.
  std::vector<Result<BrowseAnswer>> answers(calls, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls; ++i)
    threads.emplace_back([&, i] { answers[i] = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}}); });
  for (auto& t : threads) t.join();
  ::unsetenv("BROWSER_FAKE_RUNS");
  for (const auto& a : answers) EXPECT_TRUE(a.has_value()) << a.error();
  auto seen = read_file(dir / "runs.seen");
  ASSERT_TRUE(seen.has_value());
  size_t most = 0, noted = 0;
  // Both updates hang on the same if through the comma, so a line that is no count, such as the
  // empty one after the last newline, raises neither the maximum nor the number of runs.
  for (const auto& line : split(*seen, '\n'))
    if (auto n = parse_count(trim(line))) most = std::max<size_t>(most, *n), ++noted;
  EXPECT_EQ(noted, calls);
  EXPECT_GE(most, 2u) << "the pictures ran one after another";
  EXPECT_LE(most, OneShotSlots::count) << "more runs at once than the bound";
  EXPECT_TRUE(fs::is_empty(runs)) << "every run ended";
}

TEST_F(Start, ACallWaitingForASlotIsToldOfTheExit) {
  // Room for every call at once: each first sees that the page answers.
  PageServer page(std::map<std::string, std::string>{{"/", "ok"}});
  use_fake_browser("hang");
  auto& b = state_of(*state);
  // One call more than the slots: with every slot held by a hanging browser exactly one call
  // waits, which is why the two errors below can be counted exactly.
  constexpr size_t calls = OneShotSlots::count + 1;
  std::vector<Result<BrowseAnswer>> answers(calls, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls; ++i)
    threads.emplace_back([&, i] { answers[i] = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}}); });
  eventually([&] { return b.one_shot.groups().size() >= OneShotSlots::count; });
  ASSERT_EQ(b.one_shot.groups().size(), OneShotSlots::count) << "the slots were not all taken";
  close_all_browsers(*state);
  for (auto& t : threads) t.join();
  size_t closing = 0, no_picture = 0;
  for (const auto& a : answers) {
    ASSERT_FALSE(a.has_value());
    closing += a.error() == "Molvane is closing";
    no_picture += a.error() == "The browser gave no picture back: try again, or give a longer wait_ms";
  }
  EXPECT_EQ(closing, 1u) << "the call that waited for a slot";
  EXPECT_EQ(no_picture, OneShotSlots::count);
  EXPECT_TRUE(b.one_shot.groups().empty());
  EXPECT_TRUE(run_entries("browser-").empty());
}

TEST_F(Start, OneShotRefusalsComeBeforeAnyBrowserRuns) {
  use_fake_browser("shot");
  auto r = serve_browser(*state, "p", "a", Json{{"url", "http://localhost:9"}});
  EXPECT_EQ(r.error(),
            "Nothing answers at http://localhost:9/: start the project with run_preview first, then try again");
  // Browsers read a backslash in an http address as a slash, which makes evil.com the host, while
  // a plain split at the @ would find localhost. The check must go by the browser's reading.
  r = serve_browser(*state, "p", "a", Json{{"url", "http://evil.com\\@localhost/"}});
  EXPECT_EQ(r.error(),
            "Only pages of this machine (localhost, 127.0.0.1) or an .html file in the project can be opened");
  r = serve_browser(*state, "nope", "a", Json::object());
  EXPECT_EQ(r.error(), "Project not found");
  EXPECT_TRUE(run_entries("browser-").empty()) << "nothing was started";
}

TEST_F(Start, ABrowserThatCannotStartLeavesNoRunFolder) {
  test_support::HttpStandIn page("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The file is there and executable, so the search finds it, but its interpreter does not exist
  // and the exec fails. That reaches the error of the start itself, not that of a missing browser.
  ASSERT_TRUE(write_file_atomic(bin / "chromium", "#!/nowhere/at/all\n"));
  fs::permissions(bin / "chromium", fs::perms::owner_all);
  old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto r = serve_browser(*state, "p", "a", Json{{"url", page.url("/")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Could not start the browser: ")) << r.error();
  EXPECT_TRUE(run_entries("browser-").empty());
}

TEST(LogConsoleLines, TheTextAfterThePrefixCutTo300) {
  const std::string long_text(400, 'x');
  // In order: the text after the bracket; a line with no bracket, kept from the word CONSOLE on
  // and trimmed at its end; 400 characters cut to 300 plus an ellipsis; and a log without the
  // word, which gives no lines.
  struct Case {
    std::string log;
    std::vector<std::string> lines;
  } cases[] = {
      {"[1:2:INFO:CONSOLE(3)] \"hi\", source: a.js (3)\nother line\n", {"\"hi\", source: a.js (3)"}},
      {"noise CONSOLE  no bracket  \n", {"CONSOLE  no bracket"}},
      {"[x:CONSOLE(1)] " + long_text, {std::string(300, 'x') + "…"}},
      {"nothing to see\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(log_console_lines(c.log), c.lines) << c.log;
}

}  // namespace
}  // namespace molvane::browser::testing
