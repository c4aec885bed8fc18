// Terminals on real pseudo-terminals running /bin/sh.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "files/files_fixture.hpp"
#include "files/terminal.hpp"
#include "support/env.hpp"

namespace molvane::files::testing {
namespace {

using test_support::ScopedEnv;

// Everything terminal `id` sent in these events, decoded.
std::string decoded(const std::vector<app::EmitRecorder::Event>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events) {
    if (e.name != "term" || e.payload["id"] != id) continue;
    std::string chunk;
    EXPECT_TRUE(base64_decode(e.payload["data"].get<std::string>(), chunk));
    out += chunk;
  }
  return out;
}

class TerminalTest : public FilesTest {
 protected:
  void TearDown() override {
    if (state) close_all_terminals(*state);
    FilesTest::TearDown();
  }
  // Everything the terminal sent so far.
  std::string screen(const std::string& id) { return decoded(recorder.events(), id); }
  bool wait_screen(const std::string& id, const std::string& text) {
    return recorder.wait_until([&](const auto& events) { return decoded(events, id).find(text) != std::string::npos; });
  }
  bool wait_exit(const std::string& id) {
    return recorder.wait_until([&](const auto& events) {
      for (const auto& e : events)
        if (e.name == "term_exit" && e.payload["id"] == id) return true;
      return false;
    });
  }
  std::string open(const std::string& team = "t1") {
    auto r = open_terminal(*state, team, 80, 24);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? (*r)["id"].get<std::string>() : "";
  }

  // The shell the terminals start; an agent's marker the shell must not inherit.
  ScopedEnv shell{"SHELL", "/bin/sh"};
  ScopedEnv claudecode{"CLAUDECODE", "1"};
};

TEST_F(TerminalTest, EchoReachesThePage) {
  std::string id = open();
  ASSERT_EQ(id.size(), 10u);
  // Quotes in the typed line keep its echo from matching the output.
  ASSERT_TRUE(term_write(*state, id, "echo h''i \"$TERM:$COLORTERM:${CLAUDECODE-unset}\"; pwd\n"));
  ASSERT_TRUE(wait_screen(id, "hi xterm-256color:truecolor:unset"));
  ASSERT_TRUE(wait_screen(id, project.string() + "\r\n"));
  auto events = recorder.payloads("term");
  Json buffer = terminal_buffer(*state, id);
  std::string kept;
  ASSERT_TRUE(base64_decode(buffer["data"].get<std::string>(), kept));
  EXPECT_EQ(buffer["end"], kept.size());
  // One reading of the events: the reader may send more between two, and the buffer may be ahead of them.
  std::string shown = screen(id);
  size_t common = std::min(shown.size(), kept.size());
  EXPECT_EQ(kept.substr(0, common), shown.substr(0, common));

  // Opened at 80×24; a small size is raised to 10×2 on resize (20×4 on open).
  term_resize(*state, id, 5, 1);
  ASSERT_TRUE(term_write(*state, id, "stty size\n"));
  EXPECT_TRUE(wait_screen(id, "2 10"));
}

TEST_F(TerminalTest, ASmallOpenIsRaised) {
  auto r = open_terminal(*state, "no-such-project", 5, 1);
  ASSERT_TRUE(r) << r.error();
  std::string id = (*r)["id"];
  ASSERT_TRUE(term_write(*state, id, "stty size; pwd\n"));
  EXPECT_TRUE(wait_screen(id, "4 20"));
  EXPECT_TRUE(wait_screen(id, std::string(std::getenv("HOME")) + "\r\n"));  // no project: the home folder
}

TEST_F(TerminalTest, TitlesCountOpenTerminalsAndCloseEndsTheShell) {
  std::string a = open();
  std::string b = open();
  EXPECT_EQ(list_terminals(*state, "t1"),
            Json::parse(R"([{"id":")" + a + R"(","title":"sh 1"},{"id":")" + b + R"(","title":"sh 2"}])"));
  close_terminal(*state, a);
  ASSERT_TRUE(wait_exit(a));
  EXPECT_EQ(term_write(*state, a, "x").error(), "This terminal has been closed");
  close_terminal(*state, a);  // gone already: nothing happens
  EXPECT_EQ(terminal_buffer(*state, a), Json({{"data", ""}, {"end", 0}}));
  std::string c = open();
  EXPECT_EQ(list_terminals(*state, "t1").size(), 2u);
  EXPECT_EQ(list_terminals(*state, "t1")[1]["title"], "sh 2");  // beside the other "sh 2"

  // A shell that exits leaves the table by itself.
  ASSERT_TRUE(term_write(*state, c, "exit\n"));
  ASSERT_TRUE(wait_exit(c));
  EXPECT_EQ(list_terminals(*state, "t1").size(), 1u);
  EXPECT_EQ(list_terminals(*state, "no-such-project").size(), 0u);
}

TEST_F(TerminalTest, KeptAcrossARestart) {
  std::string id = open();
  ASSERT_TRUE(term_write(*state, id, "echo bef''ore\n"));
  ASSERT_TRUE(wait_screen(id, "before"));
  save_kept_terminals(*state);
  close_all_terminals(*state);
  workers_of(*state).stop_and_join(std::chrono::seconds(10));
  fs::path kept = dir / "data" / "terminals" / "kept.json";
  ASSERT_TRUE(fs::exists(kept));

  state = load();
  add_team("t1", project);
  add_team("t2", project);
  reopen_kept_terminals(*state, "t2");  // another project's list reopens nothing of t1
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(list_terminals(*state, "t2").size(), 0u);
  reopen_kept_terminals(*state, "t1");
  Json listed = list_terminals(*state, "t1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "sh 1");
  reopen_kept_terminals(*state, "t1");  // only once
  EXPECT_EQ(list_terminals(*state, "t1").size(), 1u);

  std::string again = listed[0]["id"];
  std::string shown;
  ASSERT_TRUE(base64_decode(terminal_buffer(*state, again)["data"].get<std::string>(), shown));
  auto before = shown.find("before");
  auto notice = shown.find("\x1b[2m— The app was opened again");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(notice, std::string::npos);
  EXPECT_LT(before, notice);
  // The new shell answers after the old output.
  ASSERT_TRUE(term_write(*state, again, "echo af''ter\n"));
  EXPECT_TRUE(wait_screen(again, "after"));

  // No terminals and nothing waiting: the file is removed.
  close_all_terminals(*state);
  workers_of(*state).stop_and_join(std::chrono::seconds(10));
  write(kept, "[]");
  state = load();
  save_kept_terminals(*state);
  EXPECT_FALSE(fs::exists(kept));
}

// The reopen line leaves a full-screen program without moving the cursor to the top (ESC[?1047l, not
// ESC[?1049l), also where an earlier run kept its own reopen line; a program's own exit stays.
TEST_F(TerminalTest, AKeptTerminalReopensWithoutWritingOverItsOutput) {
  const std::string older_line = "\x1b[0m\x1b[?1049l\x1b[?25h\r\n\x1b[2m- opened again -\x1b[0m\r\n";
  const std::string kept_output = "$ vim\x1b[?1049h\x1b[?1049l$ ls\r\n" + older_line + "$ ";
  fs::path kept = dir / "data" / "terminals" / "kept.json";
  fs::create_directories(kept.parent_path());
  write(
      kept,
      Json::array({Json{{"team", "t1"}, {"title", "sh 1"}, {"cwd", ""}, {"data", base64_encode(kept_output)}}}).dump());
  state = load();
  add_team("t1", project);
  reopen_kept_terminals(*state, "t1");
  Json listed = list_terminals(*state, "t1");
  ASSERT_EQ(listed.size(), 1u);
  std::string shown;
  ASSERT_TRUE(
      base64_decode(terminal_buffer(*state, listed[0]["id"].get<std::string>())["data"].get<std::string>(), shown));
  EXPECT_EQ(shown.find("\x1b[0m\x1b[?1049l"), std::string::npos) << "no reopen line restores the cursor";
  EXPECT_NE(shown.find("$ vim\x1b[?1049h\x1b[?1049l$ ls"), std::string::npos) << "the program's own bytes stay";
  EXPECT_NE(shown.find("\x1b[0m\x1b[?1047l\x1b[?25h\r\n\x1b[2m- opened again -"), std::string::npos);
  EXPECT_NE(shown.find("\x1b[0m\x1b[?1047l\x1b[?25h\r\n\x1b[2m— The app was opened again"), std::string::npos);
}

TEST_F(TerminalTest, APasteIntoAProgramThatReadsNothingReturnsAtOnce) {
  std::string id = open();
  ASSERT_TRUE(term_write(*state, id, "echo sta''rted; sleep 8\n"));
  ASSERT_TRUE(wait_screen(id, "started"));
  std::string paste;
  while (paste.size() < 70'000) paste += "# " + std::string(97, 'x') + "\n";
  paste += "echo fin''ished\n";
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(term_write(*state, id, paste));
  ASSERT_TRUE(term_write(*state, id, "echo after''wards\n"));
  EXPECT_EQ(list_terminals(*state, "t1").size(), 1u);
  // Generous for a loaded machine; the shell reads nothing for 8 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  // Everything reaches the shell, in order, once it reads again.
  ASSERT_TRUE(wait_screen(id, "finished\r\n"));
  ASSERT_TRUE(wait_screen(id, "afterwards\r\n"));
  EXPECT_LT(screen(id).rfind("finished\r\n"), screen(id).rfind("afterwards\r\n"));

  // What waits is bounded: past it a write is refused, and the terminal still closes.
  std::string stalled = open();
  ASSERT_TRUE(term_write(*state, stalled, "echo sta''lled; sleep 30\n"));
  ASSERT_TRUE(wait_screen(stalled, "stalled"));
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += "# " + std::string(97, 'y') + "\n";
  Result<void> last = ok();
  size_t taken = 0;
  for (; taken < 8 && last; ++taken) last = term_write(*state, stalled, chunk);
  EXPECT_EQ(error_of(last),
            "This terminal has not taken what was sent before (its program is not reading) — wait a moment or close "
            "this terminal");
  EXPECT_LE(taken, 5u);
  close_terminal(*state, stalled);
  EXPECT_TRUE(wait_exit(stalled));
}

TEST(KeptTail, FromTheFirstLineStart) {
  std::string small(150'000, 'a');
  EXPECT_EQ(kept_tail(small), small);
  std::string big(300'000, 'b');
  big[50'000] = '\n';  // before the last 200,000
  big[150'000] = '\n';
  big[250'000] = '\n';
  EXPECT_TRUE(kept_tail(big) == big.substr(150'001));
  std::string no_lines(500'000, 'c');
  EXPECT_EQ(kept_tail(no_lines).size(), 200'000u);
}

}  // namespace
}  // namespace molvane::files::testing
