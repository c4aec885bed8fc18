// A member added through the whole-settings save with its own workspace gets the worktree that
// `set_isolated` makes, or stays in the project folder with the refusal in its stream.
#include <chrono>
#include <thread>

#include "desk/snapshot.hpp"
#include "files/sync_fixture.hpp"
#include "files/worktree.hpp"
#include "support/eventually.hpp"

namespace molvane::desk {
namespace {

using files::testing::SyncTest;

class SavedWorkspace : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    app::testing::add_rows(*state, snapshot_command_rows());
  }
  // The page's form of the configuration with a new member "nia" (Nia), isolated as asked.
  Json with_new_member(bool isolated) {
    Json config = config::config_to_json(facts_of(*state).config.copy(), config::McpEnvValues::blank);
    Json nia = config["teams"][0]["agents"][0];
    nia["id"] = "nia";
    nia["name"] = "Nia";
    nia["isolated"] = isolated;
    nia["cwd"] = "";
    config["teams"][0]["agents"].push_back(nia);
    return config;
  }
  config::Agent nia() {
    auto t = team();
    return *config::find_member(t.agents, "nia");
  }
  // The worktree is made on the task pool; waits until `done` holds or a generous deadline passes.
  template <typename F>
  bool eventually(F done) {
    return molvane::testing::eventually(done, std::chrono::minutes(1));
  }
};

TEST_F(SavedWorkspace, ANewIsolatedMemberGetsItsWorktreeAndBranch) {
  auto saved = app::testing::call(*state, "save_config", {{"config", with_new_member(true)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  const fs::path folder = dir / "worktrees" / "t1" / "Nia";
  ASSERT_TRUE(eventually([&] { return nia().isolated && nia().cwd == folder.string(); }));
  EXPECT_EQ(git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "molvane/Nia");
  EXPECT_EQ(git(project, {"status", "--porcelain"}), "");
  EXPECT_TRUE(eventually([&] {
    auto texts = info_texts();
    return !texts.empty() && texts.back() == "Nia now works in a separate workspace on branch molvane/Nia";
  }));
}

TEST_F(SavedWorkspace, WithoutACommitTheMemberStaysInTheProjectFolderAndIsTold) {
  fs::path empty = dir / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  facts_of(*state).config.lock()->teams[0].cwd = empty.string();
  ASSERT_TRUE(app::testing::call(*state, "save_config", {{"config", with_new_member(true)}}));
  const std::string refusal = "A first commit is needed before a separate workspace can be set up";
  ASSERT_TRUE(eventually([&] {
    auto texts = info_texts();
    return !texts.empty() && texts.back() == refusal;
  }));
  EXPECT_FALSE(nia().isolated);
  EXPECT_EQ(nia().cwd, "");
}

TEST_F(SavedWorkspace, ANewMemberWithoutTheBoxWorksInTheProjectFolder) {
  ASSERT_TRUE(app::testing::call(*state, "save_config", {{"config", with_new_member(false)}}));
  EXPECT_FALSE(nia().isolated);
  EXPECT_FALSE(fs::exists(dir / "worktrees" / "t1" / "Nia"));
}

// A member's branch and folder carry its name: renamed while it works in its own workspace, its
// branch would be one nobody works on and its work would not be found to merge.
TEST_F(SavedWorkspace, AMemberInItsOwnWorkspaceIsNotRenamed) {
  ASSERT_TRUE(files::set_separate_workspace(*state, "t1", "dev", files::Workspace::on));
  const std::string refusal =
      "Dev works in a separate workspace on branch molvane/Dev. Merge its work and switch the separate workspace "
      "off before renaming it.";
  for (const char* name : {"Devon", "dev", "Dev!"}) {
    Json config = config::config_to_json(facts_of(*state).config.copy(), config::McpEnvValues::blank);
    config["teams"][0]["agents"][0]["name"] = name;
    EXPECT_EQ(app::testing::error_of(app::testing::call(*state, "save_config", {{"config", config}})), refusal) << name;
    EXPECT_EQ(dev().name, "Dev");
  }
  // Anything else about it still saves.
  Json config = config::config_to_json(facts_of(*state).config.copy(), config::McpEnvValues::blank);
  config["teams"][0]["agents"][0]["role"] = "Builds the shop";
  ASSERT_TRUE(app::testing::call(*state, "save_config", {{"config", config}}));
  EXPECT_EQ(dev().role, "Builds the shop");
  EXPECT_TRUE(dev().isolated);
}

}  // namespace
}  // namespace molvane::desk
