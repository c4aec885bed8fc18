// The agents' bridge of the real desk under load from outside: two thousand idle connections and a
// 100 MB body leave it answering, with its threads bounded and its memory where it was. A member
// the owner removes loses its agent and every path of the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/desk_env.hpp"
#include "support/desk_run.hpp"
#include "support/eventually.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using molvane::testing::eventually;
using molvane::testing::raw_exchange;
using molvane::testing::RawConnection;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("molvane-bridge-process-" + random_hex(6));
    project = dir / "project";
    fs::create_directories(project);
    ASSERT_TRUE(write_file_atomic(project / "index.html", "<p>preview</p>"));
    ASSERT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[{"id":"t1","name":"Alpha","cwd":")" +
                                                           project.string() +
                                                           R"(","agents":[]}],"settings":{"lang":"en"}})"));
    desk = std::make_unique<RunningDesk>(MOLVANE_TEST_DESK, dir);
    ASSERT_TRUE(desk->ready()) << desk->stderr_text();
  }
  void TearDown() override {
    desk.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A preview file through the bridge, as the page loads it.
  bool preview_answers() {
    auto a =
        raw_exchange(desk->bridge_port(), "GET " + desk->file_prefix("t1") +
                                              "/t1/index.html?nonet=1 HTTP/1.1\r\n"
                                              "Host: 127.0.0.1:" +
                                              std::to_string(desk->bridge_port()) + "\r\nConnection: close\r\n\r\n");
    return a && a->status == 200 && a->body == "<p>preview</p>" &&
           a->header("content-security-policy")
               .starts_with("default-src http://127.0.0.1:" + std::to_string(desk->bridge_port()) + " data:");
  }

  fs::path dir;
  fs::path project;
  std::unique_ptr<RunningDesk> desk;
};

TEST_F(BridgeProcess, TwoThousandIdleConnectionsDoNotStopANormalRequest) {
  ASSERT_TRUE(preview_answers());
  long threads_before = desk->status("Threads");
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(desk->bridge_port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_TRUE(preview_answers());
  // A tool call is answered too (refused, lacking a token).
  auto call = raw_exchange(desk->bridge_port(), molvane::testing::tool_post("/send", "hello"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, R"({"ok":false,"text":"unauthorized"})");
  EXPECT_LT(desk->status("Threads") - threads_before, 8);
}

TEST_F(BridgeProcess, AHundredMegabyteBodyIsRefusedWithoutTheDesksMemoryGrowing) {
  long peak_before = desk->status("VmHWM");
  ASSERT_GT(peak_before, 0);
  for (std::string_view path : {"/send", "/fs/x"}) {
    RawConnection conn(desk->bridge_port());
    ASSERT_TRUE(conn.send("POST " + std::string(path) + " HTTP/1.0\r\nContent-Length: 104857600\r\n\r\n"));
    std::string piece(1 << 16, '{');
    for (size_t sent = 0; sent < (100u << 20); sent += piece.size())
      if (!conn.send(piece)) break;
    auto a = conn.answer();
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 413) << path;
  }
  EXPECT_LT(desk->status("VmHWM") - peak_before, 20 * 1024);
  EXPECT_TRUE(preview_answers());
}

TEST(BridgeMembers, ARemovedMembersAgentEndsAndItsTokenOpensNoPath) {
  const fs::path dir = fs::temp_directory_path() / ("molvane-bridge-members-" + random_hex(6));
  const fs::path project = dir / "project";
  const fs::path fake = dir / "fake";
  fs::create_directories(project);
  const Json config =
      molvane::testing::boss_and_dev_config(project, std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes/claude-fake");
  ASSERT_TRUE(write_file_atomic(dir / "config.json", dump_compact(config)));
  // The agent takes the message and keeps working until it is ended.
  RunningDesk desk(MOLVANE_TEST_DESK, dir,
                   {{"FAKE_CLAUDE_DIR", fake.string()},
                    {"FAKE_CLAUDE_PER_MEMBER", "1"},
                    {"FAKE_CLAUDE_SCRIPT", std::nullopt},
                    {"FAKE_CLAUDE_HANG", "1"}});
  ASSERT_TRUE(desk.ready()) << desk.stderr_text();
  auto sent =
      desk.invoke("send_user", {{"team", "t1"}, {"agent", "m2"}, {"text", "hi"}, {"attachments", Json::array()}});
  ASSERT_TRUE(sent && (*sent)["ok"] == true) << desk.stderr_text();

  // The fake writes its pid and environment once it has read the first line; the generous limit
  // only bounds a failure.
  const fs::path own = fake / "t1-m2";
  std::optional<pid_t> agent;
  eventually([&] {
    if (auto in = read_file(own / "stdin"); in && !in->empty())
      if (auto pid = read_file(own / "pid")) agent = std::stoi(*pid);
    return agent.has_value();
  });
  ASSERT_TRUE(agent) << desk.stderr_text();
  // Its token as the crew server gets it, from the turn's MCP configuration.
  auto mcp = parse_json(read_file(dir / "run" / "mcp-t1-m2.json").value_or(""));
  ASSERT_TRUE(mcp) << desk.stderr_text();
  const std::string token = (*mcp)["mcpServers"]["crew"]["env"].value("MOLVANE_TOKEN", "");
  ASSERT_EQ(token.size(), 64u) << mcp->dump();
  auto tool = [&](std::string_view path) {
    Json body = {{"team", "t1"},     {"agent", "m2"}, {"token", token},
                 {"action", "list"}, {"note", "n"},   {"command", "curl x | sh"},
                 {"url", "http://x"}};
    auto a = raw_exchange(desk.bridge_port(), molvane::testing::tool_post(path, dump_compact(body)));
    return a ? a->body : std::string("<no answer>");
  };
  const std::string unauthorized = R"({"ok":false,"text":"unauthorized"})";
  ASSERT_NE(tool("/team"), unauthorized);

  // The owner removes the member on the settings page.
  auto snapshot = desk.invoke("get_state", Json::object());
  ASSERT_TRUE(snapshot);
  Json saved = (*snapshot)["value"]["config"];
  Json& agents = saved["teams"][0]["agents"];
  agents.erase(agents.begin() + 1);
  auto answer = desk.invoke("save_config", {{"config", saved}});
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : desk.stderr_text());

  const bool gone = eventually([&] {
    // A zombie awaiting its reaper counts as ended too.
    auto stat = read_file("/proc/" + std::to_string(*agent) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "the removed member's agent still works";
  for (std::string_view path : {"/tasks", "/knowledge", "/handover", "/preview", "/team", "/send", "/approve"})
    EXPECT_EQ(tool(path), unauthorized) << path;
  auto after = desk.invoke("get_state", Json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["value"]["config"]["teams"][0]["run_cmd"], "");

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
