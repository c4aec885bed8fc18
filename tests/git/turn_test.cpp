// A member's turn with the scripted fake Claude and real git: the point named in the "running"
// status, and the files the turn changed in the "idle" one.
#include <fmt/format.h>
#include <stdlib.h>

#include "git/git_fixture.hpp"
#include "runner/commands.hpp"
#include "runner/worker.hpp"

namespace molvane::git::testing {
namespace {

const std::string fakes = std::string(MOLVANE_SOURCE_DIR) + "/tests/fakes";

class TurnTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    seams->turn_runner = runner::member_worker;
    app::testing::add_rows(*state, runner::command_rows());
    ::setenv("FAKE_CLAUDE_DIR", (dir / "fake").c_str(), 1);
    ::setenv("FAKE_CLAUDE_SCRIPT", (fakes + "/claude/conversation.jsonl").c_str(), 1);
    for (auto v : {"FAKE_CLAUDE_STDERR", "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_WAIT", "FAKE_CLAUDE_WRITE"}) ::unsetenv(v);
    *facts_of(*state).bridge_port.lock() = 4711;
    facts_of(*state).config.lock()->settings.claude_path = fakes + "/claude-fake";
  }
  // One owner message, its turn run to the end; the turn's two status records.
  std::pair<Json, Json> turn(const std::string& text) {
    EXPECT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", text}}));
    for (int most = 5; most > 0 && run_one(runner::ThreadKind::worker); --most) {
    }
    std::vector<Json> status;
    for (auto& e : log_records())
      if (e["agent"] == "a" && e["kind"] == "status") status.push_back(e["data"]);
    EXPECT_GE(status.size(), 2u);
    if (status.size() < 2) return {};
    return {status[status.size() - 2], status.back()};
  }
};

TEST_F(TurnTest, TheTurnNamesItsPointAndTheFilesItChanged) {
  ::setenv("FAKE_CLAUDE_WRITE", "new.txt", 1);
  auto [running, idle] = turn("write a file");
  ASSERT_TRUE(running.contains("checkpoint"));
  const std::string first = running["checkpoint"];
  EXPECT_EQ(running, Json({{"running", true}, {"checkpoint", first}}));
  EXPECT_EQ(first.size(), 40u);
  EXPECT_TRUE(fs::is_directory(dir / "checkpoints" / "t" / (folder_hash(project.string()) + ".git")));
  EXPECT_EQ(idle["files"], Json::parse(R"([["new.txt",1,0]])"));
  EXPECT_EQ(idle["files_sum"], Json::parse("[1,1,0]"));
  EXPECT_FALSE(idle.contains("shared"));

  // The next turn's point holds new.txt; a turn after one that changed nothing has the same point.
  ::unsetenv("FAKE_CLAUDE_WRITE");
  auto [second, quiet] = turn("look only");
  EXPECT_NE(second["checkpoint"], first);
  EXPECT_EQ(quiet, Json({{"running", false}}));
  auto [third, _] = turn("look again");
  EXPECT_EQ(third["checkpoint"], second["checkpoint"]);

  auto rows = list_checkpoints(*state, repo(), 300);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].meta.dump(), R"({"label":"turn","agent":"a","name":"Name-a"})");
}

TEST_F(TurnTest, WithPointsOffTheTurnNamesNone) {
  facts_of(*state).config.lock()->teams[0].checkpoints = false;
  ::setenv("FAKE_CLAUDE_WRITE", "new.txt", 1);
  auto [running, idle] = turn("write a file");
  EXPECT_EQ(running, Json({{"running", true}}));
  EXPECT_EQ(idle, Json({{"running", false}}));
  EXPECT_FALSE(fs::exists(dir / "checkpoints"));
}

// Another member's whole turn in the same folder runs while this one works: both idle statuses say
// the folder was shared.
TEST_F(TurnTest, TurnsThatOverlapInAFolderAreMarkedShared) {
  {
    auto cfg = facts_of(*state).config.lock();
    config::Agent b = cfg->teams[0].agents[0];
    b.id = "b";
    b.name = "Name-b";
    cfg->teams[0].agents.push_back(b);
  }
  ::setenv("FAKE_CLAUDE_WRITE", "new.txt", 1);
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "a"}, {"text", "one"}}));
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t"}, {"agent", "b"}, {"text", "two"}}));
  bool inside = false;
  asks->answers.knowledge = [&](const fs::path&) {
    if (!inside) {
      inside = true;
      run_one(runner::ThreadKind::worker);  // b's turn, from start to end, inside a's
    }
    return std::vector<runner::KnowledgeItem>{};
  };
  run_one(runner::ThreadKind::worker);
  for (const char* member : {"a", "b"}) {
    Json idle;
    for (auto& e : log_records())
      if (e["agent"] == member && e["kind"] == "status") idle = e["data"];
    EXPECT_EQ(idle["files"], Json::parse(R"([["new.txt",1,0]])")) << member;
    EXPECT_EQ(idle["shared"], true) << member;
  }
}

// Two projects on one folder: while the other project's member works there, neither project's
// restore touches the folder.
TEST_F(TurnTest, NoRestoreWhileAnotherProjectWorksInTheFolder) {
  put("keep.txt", "keep\n");
  const std::string id = *take_checkpoint(*state, repo(), Json::object());
  put("new.txt", "new\n");
  add_team(*state, "t2", {"b"});
  facts_of(*state).config.lock()->teams[1].cwd = project.string();
  ASSERT_TRUE(call(*state, "send_user", {{"team", "t2"}, {"agent", "b"}, {"text", "work"}}));
  std::optional<Result<Json>> during;
  asks->answers.knowledge = [&](const fs::path&) {
    if (!during) during = call(*state, "checkpoint_restore", {{"team", "t"}, {"agent", ""}, {"id", id}});
    return std::vector<runner::KnowledgeItem>{};
  };
  run_one(runner::ThreadKind::worker);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(error_of(*during), "The team is working. Pause the team first, then try again.");
  EXPECT_EQ(read(project / "new.txt"), "new\n");
}

// Many files, a changed one and a binary one: 30 listed, all counted.
TEST_F(TurnTest, AManyFileTurnListsThirtyAndCountsAll) {
  put("keep.txt", "one\ntwo\n");
  auto take = asks->answers.take_restore_point;
  asks->answers.take_restore_point = [&, take](app::AppState& s, const config::Team& team, const config::Agent& member,
                                               const fs::path& folder) {
    auto point = take(s, team, member, folder);
    // What the turn changes, after the restore point.
    put("keep.txt", "one\n2\nthree\n");
    for (int i = 0; i < 44; ++i) put(fmt::format("new{:02}.txt", i), "x\n");
    put("blob.bin", std::string("\0\1\2", 3));
    put("node_modules/dep/index.js", "x\n");
    put("run.log", "x\n");
    return point;
  };
  auto [running, idle] = turn("edit things");
  EXPECT_TRUE(running["checkpoint"].is_string());
  ASSERT_EQ(idle["files"].size(), 30u);
  EXPECT_EQ(idle["files_sum"], Json::parse("[46,46,1]"));
  EXPECT_NE(std::find(idle["files"].begin(), idle["files"].end(), Json::array({"blob.bin", nullptr, nullptr})),
            idle["files"].end());
  EXPECT_NE(std::find(idle["files"].begin(), idle["files"].end(), Json::array({"keep.txt", 2, 1})),
            idle["files"].end());
}

}  // namespace
}  // namespace molvane::git::testing
