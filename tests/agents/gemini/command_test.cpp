// The Gemini command line and the one-time registration of the crew server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/command_fixture.hpp"
#include "agents/gemini/command.hpp"
#include "support/fake_launcher.hpp"

namespace molvane::agents::testing {
namespace {

using molvane::testing::FakeLauncher;

TEST_F(CommandTest, Gemini) {
  config::Agent m = member();
  m.model = "gem-pro";
  m.effort = "high";
  m.permission = "commands";
  // A first turn with a model set: the arguments carry --model, and the effort "high" does not
  // appear in them. The "commands" permission gives the accept-edits mode and adds command(*) to
  // the allowed list.
  AgentCommand cmd = gemini_command(input(m), crew);
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--output-format", "stream-json", "--mode", "accept-edits", "--settings",
                                      R"x({"permissions":{"allow":["mcp(molvane-crew/*)","command(*)"]}})x", "--model",
                                      "gem-pro", "--input-format", "stream-json", "--print", ""}));
  // A new conversation has no earlier context, so the instructions go in front of the message,
  // parted by a --- line. The resumed turn below sends the message alone.
  EXPECT_EQ(cmd.first_input, R"({"event":"user","message":{"role":"user","content":"SYS\n\n---\n\nMSG"}})"
                             "\n");
  // Fatal, since the next line indexes into the list.
  ASSERT_EQ(cmd.env.size(), 3u);
  EXPECT_EQ(cmd.env[1].name, "MOLVANE_TOKEN");
  m.permission = "plan";
  // With no model the same effort now shows up as --effort high.
  m.model = "";
  m.session_id = "c1";
  cmd = gemini_command(input(m, true), crew);
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"--output-format", "stream-json", "--mode", "plan", "--settings",
                                      R"x({"permissions":{"allow":["mcp(molvane-crew/*)"]}})x", "--effort", "high",
                                      "--conversation", "c1", "--input-format", "stream-json", "--print", ""}));
  EXPECT_EQ(cmd.first_input, R"({"event":"user","message":{"role":"user","content":"MSG"}})"
                             "\n");
}

TEST_F(CommandTest, GeminiRegistersTheCrewServerOnce) {
  const std::string exe = place().exe_path;
  const std::string tool_path = "/usr/bin:/tools";
  const std::string add = "gemini mcp add molvane-crew -- " + exe + " --mcp-bridge";
  struct Case {
    std::string name;
    std::optional<RunResult> listed;  // none: the list cannot run at all
    std::vector<std::string> runs;
  };
  // Only an entry that names this very executable counts as registered. An old path, a failed list
  // and a list that cannot run all lead to the add command.
  std::vector<Case> cases = {
      {"registered",
       FakeLauncher::exited(0, "molvane-crew: " + exe + " --mcp-bridge (connected)\n"),
       {"gemini mcp list"}},
      {"another executable's entry",
       FakeLauncher::exited(0, "molvane-crew: /old/molvane --mcp-bridge\n"),
       {"gemini mcp list", add}},
      {"list fails", FakeLauncher::exited(1, "", "boom"), {"gemini mcp list", add}},
      {"gemini missing", std::nullopt, {"gemini mcp list", add}},
  };
  for (const auto& c : cases) {
    // The flag is what makes the second call below do nothing, so sharing it between cases would
    // leave the later ones without any runs.
    std::atomic<bool> registered{false};  // a fresh desk
    auto fake = std::make_shared<FakeLauncher>();
    if (c.listed) fake->on_run("gemini", {"mcp", "list"}, *c.listed);
    fake->on_run("gemini", {"mcp", "add"}, FakeLauncher::exited(0));
    register_gemini_crew(*fake, registered, exe, tool_path, "gemini");
    register_gemini_crew(*fake, registered, exe, tool_path, "gemini");  // once per desk
    // Covers both calls together: a second list or add would show up as an extra line.
    EXPECT_EQ(fake->run_lines(), c.runs) << c.name;
    for (const auto& run : fake->runs()) {
      // Both the list and the add have to get the tool path as their PATH.
      auto path = std::find_if(run.env.begin(), run.env.end(), [](const EnvVar& v) { return v.name == "PATH"; });
      EXPECT_TRUE(path != run.env.end() && path->value == tool_path) << c.name;
    }
  }
}

TEST_F(CommandTest, AGeminiRegistrationUnderWayHoldsNoOtherCallerBack) {
  auto fake = std::make_shared<FakeLauncher>();
  // listing tells the test that the first caller is inside its run, and release lets that run end.
  std::promise<void> listing, release;
  // A shared_future can be copied into the callback, which a plain future cannot.
  auto released = release.get_future().share();
  fake->on_run("gemini", {"mcp", "list"}, [&listing, released](const RunOptions&) {
    listing.set_value();
    released.wait();  // the first caller's run is under way until the test lets it end
    return FakeLauncher::exited(0);
  });
  fake->on_run("gemini", {"mcp", "add"}, FakeLauncher::exited(0));
  std::atomic<bool> registered{false};
  const std::string exe = place().exe_path;
  std::thread first([&] { register_gemini_crew(*fake, registered, exe, "/usr/bin", "gemini"); });
  // Without this wait the second call could come first and do the registration itself.
  listing.get_future().wait();
  // If this call waited for the first one, the test would hang here, because release is only set
  // further down.
  register_gemini_crew(*fake, registered, exe, "/usr/bin", "gemini");  // returns at once, running nothing
  EXPECT_EQ(fake->run_lines(), (std::vector<std::string>{"gemini mcp list"}));
  release.set_value();
  first.join();
  // The list printed nothing, so the first caller went on to add: two runs in all, none from the
  // second caller.
  EXPECT_EQ(fake->runs().size(), 2u);
}

}  // namespace
}  // namespace molvane::agents::testing
