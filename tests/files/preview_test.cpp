// Preview runs of real command lines.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/state.hpp"
#include "files/files_fixture.hpp"
#include "files/preview.hpp"
#include "files/state.hpp"
#include "runner/approvals.hpp"
#include "support/eventually.hpp"

namespace molvane::files::testing {
namespace {
using molvane::testing::eventually;
using molvane::testing::eventually_value;

class PreviewTest : public FilesTest {
 protected:
  void set_run(const std::string& cmd) {
    auto cfg = facts_of(*state).config.lock();
    cfg->teams[0].run_cmd = cmd;
  }
  // Waits for the `runs` event that no longer lists the project, after `after` events of that name.
  bool wait_ended(size_t after) {
    return recorder.wait_until([&](const auto& events) {
      size_t seen = 0;
      for (const auto& e : events)
        if (e.name == "runs" && ++seen > after && !e.payload.contains("t1")) return true;
      return false;
    });
  }
  std::vector<std::string> last_lines() { return (*files::state_of(*state).last_run_lines.lock())["t1"]; }
};

TEST_F(PreviewTest, RunShowsTheCommandThenItsOutputThenTheEnd) {
  set_run("  echo hello; echo \"\\033[31mred\\033[0m\" >&2; exit 3  ");
  ASSERT_TRUE(start_preview_run(*state, "t1"));
  ASSERT_TRUE(wait_ended(1));
  const std::string cmd = "echo hello; echo \"\\033[31mred\\033[0m\" >&2; exit 3";
  EXPECT_EQ(last_lines(), (std::vector<std::string>{"$ " + cmd, "hello", "red", "— Process ended (exit code: 3) —"}));
  auto runs = recorder.payloads("runs");
  EXPECT_EQ(runs.front()["t1"]["cmd"], cmd);
  std::vector<std::string> streamed;
  for (const auto& p : recorder.payloads("runlog")) streamed.push_back(p["line"]);
  EXPECT_EQ(streamed, last_lines());

  EXPECT_EQ(preview_run_output(*state, "t1"), std::vector<std::string>{});
  EXPECT_EQ(serve_runlog(*state, "t1"),
            "[not running (output of the last run)]\n$ " + cmd + "\nhello\nred\n— Process ended (exit code: 3) —");
  EXPECT_EQ(serve_runlog(*state, "other"), "This project has not been run from the app yet (use run_preview).");
}

TEST_F(PreviewTest, TheOutputCanBeReadWhileALineIsBeingSent) {
  set_run("echo hi");
  std::promise<void> sending;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> first{true};
  app::Emitter recorded = recorder.emitter();
  state->set_emitter([&, go](std::string_view name, const Json& payload) {
    if (name == "runlog" && first.exchange(false)) {
      sending.set_value();
      go.wait();
    }
    recorded(name, payload);
  });
  auto started = std::async(std::launch::async, [&] { return start_preview_run(*state, "t1"); });
  sending.get_future().wait();
  auto output = std::async(std::launch::async, [&] { return preview_run_output(*state, "t1"); });
  const bool readable = output.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  let_go.set_value();
  ASSERT_TRUE(started.get());
  EXPECT_TRUE(readable) << "reading the output waited for the page to be sent a line";
  EXPECT_EQ(output.get().front(), "$ echo hi");
  ASSERT_TRUE(wait_ended(1));
  state->set_emitter(recorder.emitter());
}

TEST_F(PreviewTest, StopEndsTheWholeTree) {
  set_run("sleep 60 & echo $! > bg.pid; echo up; wait");
  ASSERT_TRUE(start_preview_run(*state, "t1"));
  ASSERT_TRUE(recorder.wait_until([](const auto& events) {
    for (const auto& e : events)
      if (e.name == "runlog" && e.payload["line"] == "up") return true;
    return false;
  }));
  EXPECT_TRUE(preview_runs_json(*state).contains("t1"));
  EXPECT_EQ(preview_run_output(*state, "t1").front(), "$ sleep 60 & echo $! > bg.pid; echo up; wait");
  stop_preview_run(*state, "t1");
  ASSERT_TRUE(wait_ended(1));
  pid_t background = std::stoi(read(project / "bg.pid"));
  // Gone, or a zombie waiting for its new parent to reap it; a loaded machine may take a moment to run
  // the killed process to its end.
  const auto ended = [&] {
    std::string stat = read(fs::path("/proc") / std::to_string(background) / "stat");
    return stat == "<missing>" || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(eventually(ended)) << read(fs::path("/proc") / std::to_string(background) / "stat");
}

TEST_F(PreviewTest, KeepsTheLast600Lines) {
  set_run("seq 1 700");
  ASSERT_TRUE(start_preview_run(*state, "t1"));
  ASSERT_TRUE(wait_ended(1));
  auto lines = last_lines();
  ASSERT_EQ(lines.size(), 600u);
  EXPECT_EQ(lines.front(), "102");  // "$ seq 1 700" and 1..101 dropped
  std::string log = serve_runlog(*state, "t1");
  EXPECT_TRUE(log.starts_with("[not running (output of the last run)]\n582\n")) << log.substr(0, 80);
}

TEST_F(PreviewTest, StartRefusals) {
  EXPECT_EQ(start_preview_run(*state, "nobody").error(), "Project not found");
  set_run("   ");
  EXPECT_EQ(start_preview_run(*state, "t1").error(), "No run command has been set for this project yet");
  EXPECT_EQ(serve_run(*state, "t1", "m").error(), "No run command yet. Call set_preview with a command first.");
  set_run("echo new");
  EXPECT_EQ(start_preview_run(*state, "t1", "echo old").error(),
            "The run command was changed while waiting for approval. Call run_preview again to ask about the new "
            "command.");
  // A member's start waits for the owner; a refusal runs nothing.
  auto asked = std::async(std::launch::async, [this] { return serve_run(*state, "t1", "m"); });
  Json pending =
      eventually_value([&] { return runner::list_approvals(*state); }, [](const Json& p) { return !p.empty(); });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["tool"], "run_preview");
  EXPECT_EQ(pending[0]["args"], (Json{{"command", "echo new"}}));
  runner::decide_approval(*state, pending[0]["id"].get<std::string>(), "deny", "");
  EXPECT_EQ(asked.get().error(), "The owner did not allow it");
  EXPECT_TRUE(recorder.payloads("runs").empty());
  facts_of(*state).config.lock()->teams[0].cwd = (dir / "gone").string();
  EXPECT_TRUE(start_preview_run(*state, "t1").error().starts_with("Could not run it: "));
}

TEST(PreviewLines, Cleaning) {
  struct Case {
    std::string raw;
    std::string clean;
  };
  const std::vector<Case> cases = {
      {"\x1b[32mready\x1b[0m in 5ms\r\r\n", "ready in 5ms"},
      {"tail\x1b", "tail"},
      {"cut\x1b[123;45 ", "cut"},
      {"cut\x1b[1 rest", "cutest"},
      {"a\x1b(Bb", "a(Bb"},
      {"mid\rline\n", "mid\rline"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      // The bytes around a dropped sequence stay apart.
      {"\xe0\x1b[m\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_run_line(c.raw), c.clean) << c.raw;
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0xC000013A), "exit code: 0xc000013a");
}

}  // namespace
}  // namespace molvane::files::testing
