// The agents' bridge as the desk puts it together: the runner's tools behind the real token, the
// preview tool, project files from the state's projects and the Codex turn of a running member.
#include "desk/bridge_tools.hpp"

#include <gtest/gtest.h>

#include "bridge/listener.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "runner/log.hpp"
#include "runner/runner_fixture.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using molvane::testing::raw_exchange;
using molvane::testing::tool_post;

namespace {

class DeskBridge : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    apply_lang("en");
    add_team(*state, "p1", {"ann", "bob"});
    {
      auto cfg = state->config.lock();
      cfg->teams[0].cwd = dir.string();
    }
    bridge = desk::make_bridge(state, {"molvane://app"});
    auto l = bridge::Listener::bind_loopback();
    ASSERT_TRUE(l) << l.error();
    listener = std::move(*l);
    bridge->serve(*listener);
    ASSERT_TRUE(listener->start());
    *state->bridge_port.lock() = listener->port();
  }
  void TearDown() override {
    listener->stop();
    RunnerTest::TearDown();
  }

  std::string post(std::string_view path, Json body, std::string_view agent = "ann") {
    body["team"] = "p1";
    body["agent"] = agent;
    body["token"] = bridge::member_token(state->bridge_token, "p1", agent);
    auto a = raw_exchange(listener->port(), tool_post(path, dump_compact(body)));
    EXPECT_TRUE(a);
    EXPECT_EQ(a ? a->status : 0, 200);
    return a ? a->body : "";
  }

  std::unique_ptr<bridge::Bridge> bridge;
  std::unique_ptr<bridge::Listener> listener;
};

TEST_F(DeskBridge, SendNeedsTheMembersTokenAndReachesTheTeammate) {
  auto refused = raw_exchange(listener->port(), tool_post("/send", "hello"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"ok":false,"text":"unauthorized"})");

  auto answer = parse_json(post("/send", {{"to", "bob"}, {"text", "the tests pass"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  auto runs = state->runs.lock();
  auto bob = runs->find(app::member_key("p1", "bob"));
  ASSERT_NE(bob, runs->end());
  ASSERT_EQ(bob->second.queue.size(), 1u);
  EXPECT_NE(bob->second.queue[0].text.find("the tests pass"), std::string::npos);
}

TEST_F(DeskBridge, TeamListsTheRoster) {
  auto answer = parse_json(post("/team", Json::object()));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_NE((*answer)["text"].get<std::string>().find("Name-bob"), std::string::npos) << answer->dump();
}

TEST_F(DeskBridge, PreviewSetsTheRunCommandLogsAndAnswers) {
  EXPECT_EQ(post("/preview", {{"command", " npm run dev "}, {"url", "http://localhost:5173"}}),
            R"({"ok":true,"text":"Preview is set up. The owner will press Run and open it from the app themselves )"
            R"((do not leave it running yourself). If you need to run it to test it yourself, call run_preview."})");
  {
    auto cfg = state->config.lock();
    EXPECT_EQ(cfg->teams[0].run_cmd, "npm run dev");
    EXPECT_EQ(cfg->teams[0].preview_url, "http://localhost:5173");
  }
  auto saved = parse_json(read(dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->dump().find("npm run dev"), std::string::npos);
  auto log = runner::read_log_tail(state->logs_dir, "p1", 10);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["kind"], "preview");
  EXPECT_EQ(log.back()["agent"], "ann");
  EXPECT_EQ(log.back()["text"], "http://localhost:5173");
  EXPECT_EQ(log.back()["data"], (Json{{"command", "npm run dev"}, {"url", "http://localhost:5173"}}));

  // Empty values leave the settings alone but are still logged.
  post("/preview", {{"command", "  "}});
  auto cfg = state->config.lock();
  EXPECT_EQ(cfg->teams[0].run_cmd, "npm run dev");
  EXPECT_EQ(cfg->teams[0].preview_url, "http://localhost:5173");
}

TEST_F(DeskBridge, FilesComeFromTheProjectFolder) {
  ASSERT_TRUE(write_file_atomic(dir / "index.html", "<p>hi</p>"));
  auto port = std::to_string(listener->port());
  auto get = [&](std::string path) {
    return raw_exchange(listener->port(), "GET /fs/" + state->file_token + "/p1/" + path +
                                              " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  };
  auto a = get("index.html?nonet=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "<p>hi</p>");
  EXPECT_EQ(a->header("cache-control"), "no-store");
  EXPECT_TRUE(a->header("content-security-policy").starts_with("default-src http://127.0.0.1:" + port + " data:"));
  EXPECT_EQ(get("../config.json")->status, 404);
}

TEST_F(DeskBridge, CodexTurnOnlyForARunningCodexTurn) {
  Json body = {{"args", {"/bin/sh", "-c", "touch /tmp/owned"}}, {"prompt", "hi"}};
  EXPECT_EQ(post("/codex/turn", body), R"({"ok":false,"text":"This member has no Codex turn running"})");
  {
    auto runs = state->runs.lock();
    auto& run = (*runs)[app::member_key("p1", "ann")];
    run.running = true;
    run.codex_turn = app::CodexTurnCommand{{"codex", "exec", "--json", "-"}, {{"CODEX_HOME", "/h"}}, "/usr/bin"};
  }
  // No app server yet: the client is told to run Codex itself.
  EXPECT_EQ(post("/codex/turn", body), "{\"type\":\"molvane.exec\"}\n");
  {
    auto runs = state->runs.lock();
    (*runs)[app::member_key("p1", "ann")].running = false;
  }
  EXPECT_EQ(post("/codex/turn", body), R"({"ok":false,"text":"This member has no Codex turn running"})");
}

}  // namespace

namespace {

TEST_F(DeskBridge, PreviewRunPathsAnswerWithoutARun) {
  EXPECT_EQ(post("/runstop", Json::object()), R"({"ok":true,"text":"Stopped"})");
  EXPECT_EQ(post("/runlog", Json::object()),
            R"({"ok":true,"text":"This project has not been run from the app yet (use run_preview)."})");
  // No run command yet: refused before the owner is asked.
  EXPECT_EQ(post("/run", Json::object()),
            R"({"ok":false,"text":"No run command yet. Call set_preview with a command first."})");
}

}  // namespace
